// Command line of kesp-relay.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// --map FILTER=NAME: topics that match FILTER go to the handler NAME.
struct TopicMap {
    std::string filter;
    std::string handler;
};

struct RelayOptions {
    std::string brokerHost = "localhost";
    int brokerPort = 0;  // 0: 1883, or 8883 with TLS
    // TLS is on when caFile is set; certFile and keyFile go together.
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::string username;
    // From --password-file or the environment variable KESP_RELAY_PASSWORD,
    // never from the command line.
    std::optional<std::string> password;
    // The subscriptions, as given (a shared one with its "$share/GROUP/").
    // Empty after parsing only when no --topic was given: then the maps'
    // filters, or else veska/notify/#, are subscribed (see Subscriptions).
    std::vector<std::string> topicFilters;
    std::vector<TopicMap> maps;  // in the order given: the first match wins
    std::string clientId;        // defaults to kesp-relay-<hostname>-<user>
    // Seven seconds: libmosquitto pings after one interval without traffic
    // and gives up after another, so a dead link is noticed within 14 s.
    int keepAliveSeconds = 7;
    // On SIGTERM/SIGINT: how long the messages in hand may still wait for
    // the host before they are given up.
    std::chrono::milliseconds stopWait{10000};
    // Messages forwarded and not yet acknowledged by the host, at most.
    size_t inFlight = 1000;
    // The body becomes {"topic","id","redelivered","payload"}.
    bool envelope = false;
    std::string metrics;  // --metrics [ADDR:]PORT: where to serve /metrics and /healthz (empty: nowhere)
    bool verbose = false;
    bool quiet = false;
    bool showHelp = false;
    bool showVersion = false;

    int Port() const { return brokerPort != 0 ? brokerPort : (caFile.empty() ? 1883 : 8883); }
    // The filters to subscribe to.
    std::vector<std::string> Subscriptions() const;
};

// Parses argv, reads the password file or the environment and fills in
// defaults. On a usage error returns false with a message in error.
bool ParseRelayOptions(int argc, char** argv, RelayOptions& options, std::string& error);

const char* RelayUsage();
