#include "host_options.h"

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
        if (argument == "-v" || argument == "--verbose") {
            options.verbose = true;
            continue;
        }
        if (argument == "-q" || argument == "--quiet") {
            options.quiet = true;
            continue;
        }
        if (argument == "--") {
            ++i;
            break;
        }
        if (argument.size() > 1 && argument[0] == '-') {
            error = "unknown option " + argument;
            return false;
        }
        break;
    }
    if (i >= argc) {
        error = "no script given";
        return false;
    }
    if (options.verbose && options.quiet) {
        error = "give only one of --verbose and --quiet";
        return false;
    }
    options.script = argv[i++];
    for (; i < argc; ++i) options.scriptArguments.emplace_back(argv[i]);
    return true;
}

const char* HostUsage() {
    return "Usage: veska-host [OPTIONS] [--] SCRIPT.lua [ARGS...]\n"
           "   or: veska-host [OPTIONS] [--] - [ARGS...]\n"
           "\n"
           "Runs SCRIPT.lua in a Lua 5.3 state with the standard libraries, then runs\n"
           "the message loop on the same thread, so that notifications sent to the\n"
           "VeskaService module (require \"VeskaService\") call the script's handlers.\n"
           "A script of - is read from standard input, as lua5.3 - does (SIGHUP then\n"
           "cannot reload it).\n"
           "\n"
           "The script sees its arguments in the global table arg (arg[0] is the\n"
           "script).\n"
           "\n"
           "Options:\n"
           "  -h, --help     show this help\n"
           "  --version      show the version\n"
           "  -q, --quiet    no notices on standard error (reloaded, stopping); errors\n"
           "                 and the SIGUSR1 counts still print\n"
           "  -v, --verbose  on standard error: a line at start with the channel number\n"
           "                 and its socket path, and a line per dropped notification with\n"
           "                 the sender's process id and the cause (the dropped counts of\n"
           "                 VeskaService.loop.stats(), the senders of loop.drops());\n"
           "                 at most 10 such lines a second, then one \"... N more dropped\"\n"
           "                 line once the second is over\n"
           "\n"
           "Signals:\n"
           "  SIGUSR1        prints the dispatch counts (those of stats()) on one line to\n"
           "                 standard error; the host goes on\n"
           "  SIGHUP         reloads SCRIPT.lua into a new Lua state without losing a\n"
           "                 notification: the new state's handlers take over once the\n"
           "                 script has run, then the old state is closed (its host.watch\n"
           "                 watches and host.after timers end with it); what peers send\n"
           "                 meanwhile waits in the channel. A script that fails (an\n"
           "                 error, or no require \"VeskaService\" where the old one had\n"
           "                 it) is reported and the old state goes on as it was\n"
           "  SIGINT, SIGTERM\n"
           "                 stop the host (below)\n"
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
           "2 for a usage error (one line on standard error), 3 when the module's\n"
           "channel could not be opened, 130 or 143 (128 + the signal's number) for\n"
           "a second SIGINT or SIGTERM.\n";
}

const char* HostVersion() { return "veska-host " VESKA_VERSION "\n"; }
