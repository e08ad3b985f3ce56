#include "host/host_options.h"

bool ParseHostOptions(int argc, char** argv, HostOptions& options, std::string& error) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            options.showHelp = true;
            return true;
        }
        if (argument == "--version") {
            options.showVersion = true;
            return true;
        }
        if (argument == "--") {
            ++i;
            break;
        }
        if (argument.size() > 1 && argument[0] == '-') {
            error = "unknown option '" + argument + "'";
            return false;
        }
        break;
    }
    if (i >= argc) {
        error = "no script given";
        return false;
    }
    options.script = argv[i++];
    for (; i < argc; ++i) options.scriptArguments.emplace_back(argv[i]);
    return true;
}

const char* HostUsage() {
    return "usage: veska-host [--help] [--version] [--] SCRIPT.lua [ARGS...]\n"
           "\n"
           "Runs SCRIPT.lua in a Lua 5.3 state with the standard libraries, then runs\n"
           "the message loop on the same thread, so that notifications sent to the\n"
           "VeskaService module (require \"VeskaService\") call the script's handlers.\n"
           "\n"
           "The script sees its arguments in the global table arg (arg[0] is the\n"
           "script) and can end the loop with host.quit([code]): the host then closes\n"
           "the Lua state, which unloads the module, and exits with that code (0 by\n"
           "default). SIGINT and SIGTERM end the loop the same way with exit code 0.\n"
           "\n"
           "The same loop serves the script's own descriptors and timers:\n"
           "host.watch(fd, callback) calls callback(fd) while fd is readable,\n"
           "host.after(ms, callback) calls callback() once after ms milliseconds;\n"
           "both return an id for host.cancel(id). A callback's error is printed\n"
           "with a traceback and the loop goes on.\n"
           "\n"
           "require finds VeskaService.so next to the host: in ../lib (build tree)\n"
           "and ../lib/lua/5.3 (install tree), before Lua's default package.cpath.\n"
           "\n"
           "Exit codes: 0 after a signal or host.quit(), the code given to\n"
           "host.quit(code), 1 when the script fails (reported as lua5.3 reports\n"
           "it), 2 for a usage error.\n";
}

const char* HostVersion() { return "veska-host " VESKA_VERSION "\n"; }
