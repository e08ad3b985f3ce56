#include "relay_options.h"

#include <getopt.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// RelayUsage spells this name out in its own text, so the two must change together.
constexpr const char* kPasswordVariable = "KESP_RELAY_PASSWORD";

enum OptionId {
    kBroker = 256,
    kHost,
    kPort,
    kCaFile,
    kCert,
    kKey,
    kUsername,
    kPasswordFile,
    kPasswordOnCommandLine,
    kTopic,
    kMap,
    kClientId,
    kKeepAlive,
    kStopWait,
    kInFlight,
    kEnvelope,
    kVerbose,
    kQuiet,
    kHelp,
    kVersion,
    kMetrics,
};

// The short options are those of mosquitto_sub: -h is the broker's host,
// help is --help only.
constexpr const char* kShortOptions = "+:h:p:t:i:u:k:P:vq";

const option kLongOptions[] = {
    {"broker", required_argument, nullptr, kBroker},
    {"host", required_argument, nullptr, kHost},
    {"port", required_argument, nullptr, kPort},
    {"cafile", required_argument, nullptr, kCaFile},
    {"cert", required_argument, nullptr, kCert},
    {"key", required_argument, nullptr, kKey},
    {"username", required_argument, nullptr, kUsername},
    {"password-file", required_argument, nullptr, kPasswordFile},
    {"password", optional_argument, nullptr, kPasswordOnCommandLine},
    {"pw", optional_argument, nullptr, kPasswordOnCommandLine},
    {"topic", required_argument, nullptr, kTopic},
    {"map", required_argument, nullptr, kMap},
    {"client-id", required_argument, nullptr, kClientId},
    {"id", required_argument, nullptr, kClientId},
    {"keepalive", required_argument, nullptr, kKeepAlive},
    {"stop-wait", required_argument, nullptr, kStopWait},
    {"in-flight", required_argument, nullptr, kInFlight},
    {"envelope", no_argument, nullptr, kEnvelope},
    {"verbose", no_argument, nullptr, kVerbose},
    {"quiet", no_argument, nullptr, kQuiet},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"metrics", required_argument, nullptr, kMetrics},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it, for messages: "-h" or "--broker".
std::string OptionName(int id) {
    if (id < 256) return std::string("-") + static_cast<char>(id);
    // The first entry with the id wins, so after --id the message speaks of --client-id.
    for (const option& o : kLongOptions)
        if (o.name != nullptr && o.val == id) return std::string("--") + o.name;
    return "?";
}

// Takes a whole decimal number within low and high, both included. With 1 to 65535, "8883" passes,
// "80x" fails because end stops at the 'x', and "70000" fails on the range. value may have been
// overwritten even when the result is false, so look at the result first.
bool ParseNumber(const std::string& text, long low, long high, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// HOST, HOST:PORT, [IPv6] or [IPv6]:PORT.
bool ParseBroker(const std::string& text, RelayOptions& options, std::string& error) {
    std::string host = text, port;
    if (!text.empty() && text[0] == '[') {
        // For "[::1]:8883" the bracket closes at 4, so the host is the 3 characters from 1, "::1",
        // and the port starts at 6. For "[::1]" nothing follows the bracket and port stays empty.
        const size_t close = text.find(']');
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            error = "--broker '" + text + "': expected [ADDRESS] or [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        // More than one colon without brackets is ambiguous: in "::1" the last part could be a
        // port or a piece of the address, so it is refused instead of guessed.
        if (text.find(':') != colon) {
            error = "--broker '" + text + "': write an IPv6 address as [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty()) {
        error = "--broker '" + text + "': no host name";
        return false;
    }
    options.brokerHost = host;
    // "host:" and "[::1]:" leave port empty just as a missing port does; only the trailing colon
    // tells them apart. Without this check they would pass as if no port had been asked for.
    if (text.find(':') != std::string::npos && text.back() == ':') {
        error = "--broker '" + text + "': no port after ':'";
        return false;
    }
    // Without a port brokerPort keeps its value, so "-p 1884 --broker host" still uses 1884. If it
    // was not set at all it stays 0, and Port() picks the default by whether TLS is on.
    if (!port.empty()) {
        long value = 0;
        if (!ParseNumber(port, 1, 65535, value)) {
            error = "--broker '" + text + "': port must be a number from 1 to 65535";
            return false;
        }
        options.brokerPort = static_cast<int>(value);
    }
    return true;
}

// Why the password in a file with this status, in a directory with that
// one, is no secret, or "" when it is one: like ssh with its keys, a file
// that other users may read or change, or replace through its directory.
std::string PasswordFileRisk(const std::string& path, const struct stat& file, const std::string& dir,
                             const struct stat& parent) {
    char mode[8];
    if (file.st_uid != geteuid())
        return "the password file " + path + " belongs to user " + std::to_string(file.st_uid) + ", not to user " +
               std::to_string(geteuid()) + " who runs the relay; refusing to use it, as its owner can change it. " +
               "Keep the password in a file of your own";
    if ((file.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.st_mode & 07777));
        return "the password file " + path + " is open to other users (mode " + mode +
               "); refusing to use it. Make it private with: chmod 600 " + path;
    }
    if ((parent.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (parent.st_mode & S_ISVTX) == 0) {
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(parent.st_mode & 07777));
        return "the password file " + path + " is in " + dir + ", which other users may write (mode " + mode +
               ", no sticky bit), so they could put another file in its place; refusing to use it. Move it to a "
               "directory only you can write";
    }
    return std::string();
}

// The first line of the file, without its line end, from a regular file only
// its owner (the relay's user) may read or change (PasswordFileRisk).
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
    // Non-blocking, so that a FIFO given by mistake is refused, not waited on.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        error = "cannot read the password file " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        error = "the password file " + path + " is a directory; give the file in it that holds the password";
        close(fd);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error = "the password file " + path + " is not a regular file";
        close(fd);
        return false;
    }
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat parent {};
    if (stat(dir.c_str(), &parent) != 0) {
        error = "cannot check the directory " + dir + " of the password file " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    if (std::string risk = PasswordFileRisk(path, status, dir, parent); !risk.empty()) {
        error = risk;
        close(fd);
        return false;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read the password file " + path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
        if (content.find('\n') != std::string::npos) break;
    }
    close(fd);
    password = content.substr(0, content.find('\n'));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

// FILTER=NAME, split at the last '=' (handler names rarely hold one).
bool ParseMap(const std::string& text, RelayOptions& options, std::string& error) {
    // "a=b=Temp" gives the filter "a=b" and the handler "Temp". Both sides must be non-empty:
    // HandlerFor returns an empty name to say that a topic has no handler, so a map must not hold
    // one.
    const size_t equals = text.rfind('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
        error = "--map '" + text + "': expected FILTER=HANDLER, for example 'sensors/+/temperature=Temperature'";
        return false;
    }
    TopicMap map{text.substr(0, equals), text.substr(equals + 1)};
    // Maps are compared with the topics of incoming messages, which do not carry the
    // "$share/GROUP/" of the subscription, so such a map would not match them.
    if (map.filter.rfind("$share/", 0) == 0) {
        error = "--map '" + text + "': a map names topics, not subscriptions; give the shared subscription with "
                "--topic and map the topics without '$share/GROUP/'";
        return false;
    }
    options.maps.push_back(std::move(map));
    return true;
}

// Builds the same id at each start as long as host name and user stay the same, which lets the
// broker find the kept session again. Two relays of one user on one host would get the same id,
// and an MQTT broker closes the older connection when an id connects again, so each of them needs
// its own --client-id.
std::string DefaultClientId() {
    char host[256] = {};
    // The last byte is left out of the size and stays 0, so a host name that is cut short is still
    // terminated.
    if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
    std::string user;
    // A user id without an entry in the user database, as is common in containers, gives no name;
    // the number stands in for it.
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr)
        user = entry->pw_name;
    else
        user = std::to_string(getuid());
    return "kesp-relay-" + std::string(host) + "-" + user;
}

}  // namespace

// With at least one --topic the maps add no subscription of their own: they only name handlers for
// what the topics bring in. With maps alone each map's filter is subscribed, and since a filter
// covers itself, TopicRoutes::For finds a handler name for it.
std::vector<std::string> RelayOptions::Subscriptions() const {
    if (!topicFilters.empty()) return topicFilters;
    if (!maps.empty()) {
        std::vector<std::string> filters;
        for (const TopicMap& map : maps) filters.push_back(map.filter);
        return filters;
    }
    return {"veska/notify/#"};
}

bool ParseRelayOptions(int argc, char** argv, RelayOptions& options, std::string& error) {
    std::string passwordFile;
    long number = 0;
    optind = 0;  // a fresh scan, also when called more than once
    opterr = 0;
    for (;;) {
        const int id = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (id == -1) break;
        const std::string value = optarg != nullptr ? optarg : "";
        switch (id) {
        case kBroker:
            if (!ParseBroker(value, options, error)) return false;
            break;
        case 'h':
        case kHost:
            if (value.empty()) {
                error = OptionName(id) + " must name the broker's host";
                return false;
            }
            options.brokerHost = value;
            break;
        case 'p':
        case kPort:
            if (!ParseNumber(value, 1, 65535, number)) {
                error = OptionName(id) + " '" + value + "': port must be a number from 1 to 65535";
                return false;
            }
            options.brokerPort = static_cast<int>(number);
            break;
        case kCaFile: options.caFile = value; break;
        case kCert: options.certFile = value; break;
        case kKey: options.keyFile = value; break;
        case 'u':
        case kUsername: options.username = value; break;
        case kPasswordFile: passwordFile = value; break;
        case 'P':
        case kPasswordOnCommandLine:
            error = std::string("the password is not taken from the command line, where other users can see it; "
                                "use --password-file FILE or the environment variable ") +
                    kPasswordVariable;
            return false;
        case 't':
        case kTopic: options.topicFilters.push_back(value); break;
        case kMap:
            if (!ParseMap(value, options, error)) return false;
            break;
        case 'i':
        case kClientId:
            if (value.empty()) {
                error = OptionName(id) + " must not be empty";
                return false;
            }
            options.clientId = value;
            break;
        case 'k':
        case kKeepAlive:
            if (!ParseNumber(value, 5, 65535, number)) {
                error = OptionName(id) + " must be a number of seconds from 5 to 65535";
                return false;
            }
            options.keepAliveSeconds = static_cast<int>(number);
            break;
        case kStopWait:
            if (!ParseNumber(value, 0, 86400, number)) {
                error = "--stop-wait must be a number of seconds from 0 to 86400";
                return false;
            }
            options.stopWait = std::chrono::seconds(number);
            break;
        case kInFlight:
            if (!ParseNumber(value, 1, 1000000, number)) {
                error = "--in-flight must be a number of messages from 1 to 1000000";
                return false;
            }
            options.inFlight = static_cast<size_t>(number);
            break;
        case kEnvelope: options.envelope = true; break;
        case 'v':
        case kVerbose: options.verbose = true; break;
        case 'q':
            error = "-q is mosquitto_sub's QoS; kesp-relay always subscribes with QoS 1 (for fewer lines: --quiet)";
            return false;
        case kQuiet: options.quiet = true; break;
        case kHelp: options.showHelp = true; return true;
        case kVersion: options.showVersion = true; return true;
        case kMetrics:
            if (value.empty()) {
                error = "--metrics needs [ADDRESS:]PORT";
                return false;
            }
            options.metrics = value;
            break;
        case ':': {
            const std::string given = argv[optind - 1];
            error = "option '" + given + "' needs a value";
            if (optopt == 'h') error += " (-h is the broker's host, as in mosquitto_sub; for help: --help)";
            return false;
        }
        default: {
            const std::string given = argv[optind - 1];
            if (optopt >= 256)
                error = "option '" + given + "' needs a value";
            else if (optopt != 0)
                error = std::string("unknown option '-") + static_cast<char>(optopt) + "'";
            else
                error = "unknown option '" + given + "'";
            return false;
        }
        }
    }
    if (optind < argc) {
        error = std::string("unexpected argument '") + argv[optind] + "'";
        return false;
    }
    if (options.verbose && options.quiet) {
        error = "--verbose and --quiet exclude each other";
        return false;
    }
    if (options.certFile.empty() != options.keyFile.empty()) {
        error = "--cert and --key go together";
        return false;
    }
    if (!options.certFile.empty() && options.caFile.empty()) {
        error = "--cert and --key need --cafile (TLS)";
        return false;
    }
    if (!passwordFile.empty()) {
        std::string password;
        if (!ReadPasswordFile(passwordFile, password, error)) return false;
        options.password = password;
    } else if (const char* fromEnvironment = std::getenv(kPasswordVariable); fromEnvironment != nullptr) {
        options.password = fromEnvironment;
    }
    if (options.password && options.username.empty()) {
        error = "a password needs --username";
        return false;
    }
    if (options.clientId.empty()) options.clientId = DefaultClientId();
    return true;
}

// "Usage:" as help2man expects it, for the man page's SYNOPSIS.
const char* RelayUsage() {
    return "Usage: kesp-relay [OPTIONS]\n"
           "\n"
           "Subscribes to an MQTT broker and forwards each message as the notification\n"
           "{\"head\":\"zindle://notify/NAME\",\"body\":PAYLOAD} to the local channel 33,\n"
           "where veska-host calls the Lua handler VeskaService.NAME. An empty payload\n"
           "gives a notification without body. The handler NAME is the one of the first\n"
           "--map whose filter matches the topic, or else the topic levels that the '#'\n"
           "of the matching --topic filter covers, as written.\n"
           "\n"
           "Broker (the short options are mosquitto_sub's):\n"
           "  -h, --host HOST       the broker's host (default localhost)\n"
           "  -p, --port PORT       its port (default 1883, 8883 with TLS)\n"
           "  --broker HOST[:PORT]  both at once (an IPv6 address as [ADDRESS]:PORT)\n"
           "  --cafile FILE         use TLS, trusting the CA certificates in FILE (for a\n"
           "                        public CA: /etc/ssl/certs/ca-certificates.crt)\n"
           "  --cert FILE --key FILE\n"
           "                        client certificate and its key, for TLS\n"
           "  -u, --username NAME   log in as NAME\n"
           "  --password-file FILE  the password is the first line of FILE, a regular\n"
           "                        file of the relay's user that only it may read\n"
           "                        (chmod 600), in a directory that other users cannot\n"
           "                        write (or with the sticky bit, as /tmp); without it the\n"
           "                        environment variable KESP_RELAY_PASSWORD is used.\n"
           "                        There is no way to give it on the command line.\n"
           "  -i, --client-id ID    the session's client id (default\n"
           "                        kesp-relay-<hostname>-<user>; some brokers take at most\n"
           "                        23 characters); the broker keeps the session, and the\n"
           "                        messages for it, while the relay is away\n"
           "  -k, --keepalive SECONDS\n"
           "                        MQTT keep-alive interval (default 7): a dead link is\n"
           "                        noticed within twice this time\n"
           "\n"
           "Topics:\n"
           "  -t, --topic FILTER    subscribe to FILTER; may be given more than once\n"
           "                        (default: the --map filters, or veska/notify/#).\n"
           "                        $share/GROUP/FILTER is a shared subscription: the\n"
           "                        relays of one group split the messages between them.\n"
           "                        Every filter needs a name for each topic it matches:\n"
           "                        it ends in '#', or a --map covers all of it.\n"
           "  --map FILTER=NAME     topics matching FILTER go to the handler NAME; may be\n"
           "                        given more than once, the first match wins, e.g.\n"
           "                        --map 'sensors/+/temperature=Temperature'\n"
           "\n"
           "Delivery:\n"
           "  --in-flight N         forwarded messages the host has not yet acknowledged,\n"
           "                        at most (default 1000); the relay takes no more from\n"
           "                        the broker until the host catches up\n"
           "  --envelope            the body is {\"topic\":TOPIC,\"id\":ID,\"redelivered\":BOOL,\n"
           "                        \"payload\":PAYLOAD} instead of the payload; ID is the\n"
           "                        MQTT packet id (see docs/relay.md)\n"
           "  --stop-wait SECONDS   on SIGTERM/SIGINT, how long the messages in hand may\n"
           "                        still wait for the host (default 10)\n"
           "\n"
           "  -v, --verbose         one line on standard error per forwarded or refused\n"
           "                        message\n"
           "  --quiet               only warnings and errors on standard error\n"
           "  --metrics [ADDRESS:]PORT\n"
           "                        serve Prometheus metrics on http://ADDRESS:PORT/metrics\n"
           "                        (the counts, messages held, broker and host state)\n"
           "                        and /healthz (200 while connected to the broker and\n"
           "                        the host, else 503 and why); ADDRESS is loopback\n"
           "                        unless given, PORT 0 picks a free port, printed at\n"
           "                        start; the relay then also connects to the host while\n"
           "                        idle, every 2 s until it is there\n"
           "  --help                show this help\n"
           "  --version             show the version\n"
           "\n"
           "Delivery: QoS 1 with a persistent session. The relay keeps each forwarded\n"
           "message until the host says it handled it; when the host goes away it sends\n"
           "the unacknowledged ones again, in order, to the next host before anything\n"
           "newer (marked \"redelivered\" with --envelope). While the host is\n"
           "unreachable the relay retries with a growing pause and the broker keeps the\n"
           "rest. The broker is reconnected the same way. A payload that is not one\n"
           "JSON value (objects and arrays nested at most 30 deep, the notification at\n"
           "most 16 MiB) or a topic without a handler name is refused: acknowledged,\n"
           "counted and reported. SIGUSR1 prints the counts.\n"
           "SIGTERM and SIGINT end the relay once the host has handled what it holds.\n"
           "\n"
           "Exit codes: 0 after SIGTERM/SIGINT; 1 when messages had to be given up at\n"
           "the stop (the host did not handle them within --stop-wait) or on an internal\n"
           "failure; 2 for a usage or configuration error; 3 when the broker refused\n"
           "the connection or the subscription (credentials, authorisation, client id).\n"
           "With --metrics: 2 for a bad address or a build without metrics support, 1\n"
           "when the address cannot be listened on.\n";
}
