// Command line of veska-host.
#pragma once

#include <kespIPC.h>

#include <string>
#include <vector>

struct HostOptions {
    std::string script;
    std::vector<std::string> scriptArguments;
    bool showHelp = false;
    bool showVersion = false;
    bool verbose = false;  // --verbose: the channel at start, dropped notifications
    bool quiet = false;    // --quiet: no notices (reloaded, stopping), errors only
    double stopWait = 3;   // --stop-wait: seconds a stop may take to dispatch what it took
    std::string metrics;   // --metrics [ADDR:]PORT: where to serve /metrics and /healthz (empty: nowhere)
    double stallTimeout = KESP_STALL_TIMEOUT_MS / 1000.0;  // --stall-timeout: seconds
};

// Parses argv; on a usage error returns false with a one-line message in
// error (without the program's name).
bool ParseHostOptions(int argc, char** argv, HostOptions& options, std::string& error);

const char* HostUsage();

// "veska-host VERSION".
const char* HostVersion();
