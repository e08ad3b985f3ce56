// Command line of kesp-relay.
#pragma once

#include <chrono>
#include <optional>
#include <string>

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
    std::string topicFilter = "veska/notify/#";
    std::string clientId;  // defaults to kesp-relay-<hostname>-<user>
    int keepAliveSeconds = 60;
    // On SIGTERM/SIGINT: how long the message in hand may still wait for
    // the host before it is given up.
    std::chrono::milliseconds stopWait{10000};
    bool verbose = false;
    bool showHelp = false;
    bool showVersion = false;

    int Port() const { return brokerPort != 0 ? brokerPort : (caFile.empty() ? 1883 : 8883); }
};

// Parses argv, reads the password file or the environment and fills in
// defaults. On a usage error returns false with a message in error.
bool ParseRelayOptions(int argc, char** argv, RelayOptions& options, std::string& error);

const char* RelayUsage();
