// Command line of veska-host.
#pragma once

#include <string>
#include <vector>

struct HostOptions {
    std::string script;
    std::vector<std::string> scriptArguments;
    bool showHelp = false;
    bool showVersion = false;
};

// Parses argv; on a usage error returns false with a message in error.
bool ParseHostOptions(int argc, char** argv, HostOptions& options, std::string& error);

const char* HostUsage();

// "veska-host VERSION".
const char* HostVersion();
