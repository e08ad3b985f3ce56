/*
 * Turns argv into a HostOptions by one forward scan that ends at the first word that is not an
 * option, so whatever follows the script name goes to the script unread. The index is shared by
 * both loops: the first leaves it on the script name, the second copies the rest. A help or
 * version request returns success before a script is looked for, so the caller has to test those
 * flags before it uses the script name.
 */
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
            // Steps past the "--" itself, so the next word is the script even when it begins with
            // a dash: "-- -x.lua a" gives the script "-x.lua" and one argument, "a".
            ++i;
            break;
        }
        // A lone "-" has size 1 and passes this test, so it is taken as the script name.
        if (argument.size() > 1 && argument[0] == '-') {
            error = "unknown option '" + argument + "'";
            return false;
        }
        break;
    }
    // Also true when "--" was the last word, because the index was moved past it.
    if (i >= argc) {
        error = "no script given";
        return false;
    }
    options.script = argv[i++];
    // Appends, so options has to come in with an empty list.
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
           "script).\n"
           "\n"
           "Stopping: SIGINT, SIGTERM or host.quit([code]) from the script stop the\n"
           "host. The module's channel is closed at once (peers' further sends fail),\n"
           "the notifications already received (at most the channel's queue: 4096\n"
           "events or 32 MiB) are dispatched, then the host closes the Lua state,\n"
           "which unloads the module, and exits. A SIGINT or SIGTERM that comes while\n"
           "a stop is under way exits at once, without dispatching the rest, even\n"
           "while a handler runs.\n"
           "\n"
           "When the script loads VeskaService and the module cannot open its channel\n"
           "(another host holds channel 33, or the channel directory is unusable),\n"
           "the module's reason is on standard error and the host exits with code 3.\n"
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
           "Exit codes: 0 after SIGINT or SIGTERM, the code given to host.quit(code)\n"
           "(0 without one), 1 when the script fails (reported as lua5.3 reports it),\n"
           "2 for a usage error, 3 when the module's channel could not be opened,\n"
           "130 or 143 (128 + the signal's number) for a second SIGINT or SIGTERM.\n";
}

// VESKA_VERSION must be a string literal, since the compiler joins it to its neighbours.
const char* HostVersion() { return "veska-host " VESKA_VERSION "\n"; }
