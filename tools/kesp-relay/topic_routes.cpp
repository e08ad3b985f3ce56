/*
 * Decides at the start whether each subscription can name a handler for its topics, and later
 * finds the handler for each message. For checks the filters and stores them without their share
 * prefix, together with the number of levels to cut off. HandlerFor then asks the maps first and
 * the subscriptions second, leaving the matching itself to libmosquitto.
 */
#include "topic_routes.h"

#include <mosquitto.h>

#include <algorithm>
#include <string_view>

namespace {

constexpr std::string_view kSharePrefix = "$share/";

// Empty levels count: "a//b" gives "a", "" and "b". The result has at least one element, even for
// an empty filter, which Covers relies on when it looks at f[0].
std::vector<std::string> Levels(const std::string& filter) {
    std::vector<std::string> levels;
    size_t start = 0;
    for (;;) {
        const size_t slash = filter.find('/', start);
        levels.push_back(filter.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return levels;
        start = slash + 1;
    }
}

bool EndsInHash(const std::string& filter) {
    return filter == "#" || (filter.size() >= 2 && filter.compare(filter.size() - 2, 2, "/#") == 0);
}

// An error from the library, for example for a malformed topic, counts as no match.
bool Matches(const std::string& filter, const std::string& topic) {
    bool matches = false;
    return mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &matches) == MOSQ_ERR_SUCCESS && matches;
}

// Checks one --topic value; fills error naming it.
bool CheckSubscription(const std::string& subscription, std::string& error) {
    const std::string named = "--topic '" + subscription + "'";
    if (subscription.rfind(kSharePrefix, 0) == 0) {
        // In "$share/g1/a/#" the group starts at 7 and its slash is at 9, which gives "g1".
        // "$share/g1" and "$share/g1/" are refused for lack of a filter.
        const size_t groupEnd = subscription.find('/', kSharePrefix.size());
        const std::string group = subscription.substr(
            kSharePrefix.size(), groupEnd == std::string::npos ? std::string::npos : groupEnd - kSharePrefix.size());
        if (group.empty() || group.find_first_of("+#") != std::string::npos || groupEnd == std::string::npos ||
            groupEnd + 1 == subscription.size()) {
            error = named + ": a shared subscription is $share/GROUP/FILTER, with a GROUP without '+' or '#'";
            return false;
        }
    }
    const std::string filter = TopicRoutes::MatchedFilter(subscription);
    if (mosquitto_sub_topic_check(filter.c_str()) != MOSQ_ERR_SUCCESS) {
        error = named + " is not a valid MQTT topic filter";
        return false;
    }
    return true;
}

}  // namespace

std::string TopicRoutes::MatchedFilter(const std::string& subscription) {
    if (subscription.rfind(kSharePrefix, 0) != 0) return subscription;
    const size_t groupEnd = subscription.find('/', kSharePrefix.size());
    return groupEnd == std::string::npos ? std::string() : subscription.substr(groupEnd + 1);
}

// Compares level by level. "a/+" covers "a/b" but not "a/#", which also matches deeper topics;
// "a/#" covers "a" as well, since '#' includes its parent level.
bool TopicRoutes::Covers(const std::string& cover, const std::string& filter) {
    const std::vector<std::string> c = Levels(cover), f = Levels(filter);
    for (size_t i = 0; i < c.size(); ++i) {
        if (c[i] == "#") {
            // Wildcards at the first level do not match topics that begin
            // with '$'; a literal '$' level in the filter is such a topic.
            return !(i == 0 && !f.empty() && !f[0].empty() && f[0][0] == '$');
        }
        if (i >= f.size() || f[i] == "#") return false;
        if (c[i] == "+") {
            if (i == 0 && !f[0].empty() && f[0][0] == '$') return false;
            continue;
        }
        if (c[i] != f[i]) return false;  // a literal covers only itself, never '+'
    }
    return c.size() == f.size();
}

std::optional<TopicRoutes> TopicRoutes::For(const std::vector<std::string>& subscriptions,
                                            const std::vector<TopicMap>& maps, std::string& error) {
    TopicRoutes routes;
    for (const TopicMap& map : maps) {
        if (mosquitto_sub_topic_check(map.filter.c_str()) != MOSQ_ERR_SUCCESS) {
            error = "--map '" + map.filter + "=" + map.handler + "': '" + map.filter +
                    "' is not a valid MQTT topic filter";
            return std::nullopt;
        }
    }
    routes.maps_ = maps;
    for (const std::string& subscription : subscriptions) {
        if (!CheckSubscription(subscription, error)) return std::nullopt;
        const std::string filter = MatchedFilter(subscription);
        const bool hash = EndsInHash(filter);
        // One map has to cover the filter alone; several that do so only together are not
        // recognised.
        const bool covered = std::any_of(maps.begin(), maps.end(),
                                         [&filter](const TopicMap& map) { return Covers(map.filter, filter); });
        if (!hash && !covered) {
            error = "--topic '" + subscription + "': no handler name for the topics it matches; end the filter "
                    "in '#' (the levels '#' matches are the name) or add a --map that covers it, for example "
                    "--map '" + filter + "=Handler'";
            return std::nullopt;
        }
        // The slashes before the '#' are the levels to skip: 2 for "veska/notify/#".
        const size_t levels = static_cast<size_t>(std::count(filter.begin(), filter.end(), '/'));
        routes.subscriptions_.push_back({filter, hash, levels});
    }
    return routes;
}

std::string TopicRoutes::HandlerFor(const std::string& topic, std::string& refusal) const {
    for (const TopicMap& map : maps_)
        if (Matches(map.filter, topic)) return map.handler;
    for (const Subscription& subscription : subscriptions_) {
        if (!subscription.endsInHash || !Matches(subscription.filter, topic)) continue;
        // Skips the fixed levels. With "veska/notify/#" and the topic "veska/notify/Door/Open",
        // start goes from 0 to 6 to 13 and the handler is "Door/Open". The filter also matches
        // "veska/notify" itself; there the slashes run out, the name is empty and the topic is
        // refused.
        size_t start = 0;
        for (size_t level = 0; level < subscription.prefixLevels; ++level) {
            const size_t slash = topic.find('/', start);
            if (slash == std::string::npos) {
                start = topic.size();
                break;
            }
            start = slash + 1;
        }
        std::string handler = topic.substr(start);
        if (handler.empty()) refusal = "empty handler name";
        return handler;
    }
    // Possible when the broker keeps an older subscription of this client id.
    refusal = "topic outside the filters";
    for (const Subscription& subscription : subscriptions_) refusal += " '" + subscription.filter + "'";
    return {};
}
