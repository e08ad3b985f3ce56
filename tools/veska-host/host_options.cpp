#include "host_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

// A number of seconds from 0 to a day, the option's value.
bool ParseSeconds(const char* text, double& seconds) {
    // An empty string needs its own test: strtod would convert nothing and leave end on the
    // terminating zero, which the check below would accept as 0.
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    // strtod reports a range error only through errno and never clears it, so a value left from an
    // earlier call would reject a good number.
    errno = 0;
    const double v = std::strtod(text, &end);
    // The whole text must be a number: "5s" stops at the s and fails, and "abc" leaves end at its
    // start. strtod also accepts "inf" and "nan", hence isfinite. Both bounds are allowed. On
    // failure seconds is not written, so the option keeps its default.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > 86400) return false;
    seconds = v;
    return true;
}

}  // namespace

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
        if (argument == "--stop-wait" || argument == "--stall-timeout") {
            double& seconds = argument == "--stop-wait" ? options.stopWait : options.stallTimeout;
            if (!ParseSeconds(i + 1 < argc ? argv[i + 1] : nullptr, seconds)) {
                error = argument + " needs a number of seconds from 0 to 86400";
                return false;
            }
            ++i;
            continue;
        }
        if (argument == "--metrics") {
            if (i + 1 >= argc || *argv[i + 1] == '\0') {
                error = "--metrics needs [ADDRESS:]PORT";
                return false;
            }
            options.metrics = argv[++i];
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
           "  -q, --quiet    no notices on standard error (reloaded, stopping); errors,\n"
           "                 warnings (a script that does not load VeskaService) and\n"
           "                 the SIGUSR1 counts still print\n"
           "  -v, --verbose  on standard error: a line at start with the channel number\n"
           "                 and its socket path, and a line per dropped notification with\n"
           "                 the sender's process id and the cause (the dropped counts of\n"
           "                 VeskaService.loop.stats(), the senders of loop.drops());\n"
           "                 at most 10 such lines a second, then one \"... N more dropped\"\n"
           "                 line once the second is over; a line for each peer ended\n"
           "                 because it stalled (below) or left more than 65536\n"
           "                 acknowledgements unread\n"
           "  --stop-wait SECONDS\n"
           "                 how long a stop may take to dispatch what it took (default\n"
           "                 3); then the host says how much it left and exits\n"
           "  --stall-timeout SECONDS\n"
           "                 while unfinished packets fill the channel's 32 MiB, a peer\n"
           "                 that sends nothing for SECONDS in the middle of a packet is\n"
           "                 disconnected, so that the others are read again (default 5;\n"
           "                 0: never)\n"
           "  --metrics [ADDRESS:]PORT\n"
           "                 serve Prometheus metrics on http://ADDRESS:PORT/metrics (the\n"
           "                 counts of stats(), reloads, build info) and /healthz (200\n"
           "                 while the channel takes notifications, else 503 and why);\n"
           "                 ADDRESS is loopback unless given (an IPv6 one in brackets),\n"
           "                 PORT 0 picks a free port; the address is printed at start\n"
           "                 (Linux builds with libmicrohttpd)\n"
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
           "host. The module's channel accepts no peer from then on and reads of each\n"
           "connection exactly what it had buffered when the stop came (what peers\n"
           "write later is not read), the notifications received and those bytes\n"
           "bring are dispatched, and peers that asked for acknowledgements get them\n"
           "for what was handled (none for the rest). Then the host closes the Lua\n"
           "state, which unloads the module, and exits. After --stop-wait seconds it\n"
           "stops dispatching, says on standard error how many notifications and\n"
           "bytes it left, and exits all the same. A SIGINT or SIGTERM that comes\n"
           "while a stop is under way exits at once, without dispatching the rest,\n"
           "even while a handler runs.\n"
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
           "a second SIGINT or SIGTERM. With --metrics: 2 for a bad address or a build\n"
           "without metrics support, 1 when the address cannot be listened on.\n";
}

// VESKA_VERSION must expand to a string literal, since the compiler joins the three pieces.
const char* HostVersion() { return "veska-host " VESKA_VERSION "\n"; }
