// Which handler a topic goes to: the subscriptions and maps of the command
// line, checked once at the start.
//
// A topic goes to the handler of the first map whose filter matches it;
// failing that, to the levels that the '#' of a matching subscription
// covers, joined by '/', as written. A shared subscription
// ("$share/GROUP/FILTER") counts with its FILTER: the broker hands over the
// topics that FILTER matches. At the start every subscription must give
// every topic it can match a name: its filter ends in '#', or one map's
// filter matches every topic the subscription can (a covering map).
//
// Threads: immutable after For; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "relay_options.h"

class TopicRoutes {
public:
    // Fails with a message in error (naming the option) when a filter is not
    // a valid subscription filter, a shared subscription lacks its group or
    // filter, or a subscription cannot name a handler for all its topics.
    static std::optional<TopicRoutes> For(const std::vector<std::string>& subscriptions,
                                          const std::vector<TopicMap>& maps, std::string& error);

    // The handler name for topic; empty when the topic names none (outside
    // every filter, or nothing after the '#' prefix), with why in refusal.
    std::string HandlerFor(const std::string& topic, std::string& refusal) const;

    // FILTER without "$share/GROUP/" (the filter itself when not shared).
    static std::string MatchedFilter(const std::string& subscription);
    // Whether every topic that filter matches is matched by cover too.
    static bool Covers(const std::string& cover, const std::string& filter);

private:
    struct Subscription {
        std::string filter;    // as matched: without "$share/GROUP/"
        bool endsInHash;       // the handler is the levels after prefixLevels
        size_t prefixLevels;
    };
    std::vector<Subscription> subscriptions_;
    std::vector<TopicMap> maps_;
};
