#include "relay_options.h"

#include <getopt.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

constexpr const char* kPasswordVariable = "KESP_RELAY_PASSWORD";

enum OptionId {
    kBroker = 256,
    kCaFile,
    kCert,
    kKey,
    kUsername,
    kPasswordFile,
    kPasswordOnCommandLine,
    kTopic,
    kClientId,
    kKeepAlive,
    kStopWait,
    kVerbose,
    kHelp,
    kVersion,
};

const option kLongOptions[] = {
    {"broker", required_argument, nullptr, kBroker},
    {"cafile", required_argument, nullptr, kCaFile},
    {"cert", required_argument, nullptr, kCert},
    {"key", required_argument, nullptr, kKey},
    {"username", required_argument, nullptr, kUsername},
    {"password-file", required_argument, nullptr, kPasswordFile},
    {"password", optional_argument, nullptr, kPasswordOnCommandLine},
    {"topic", required_argument, nullptr, kTopic},
    {"client-id", required_argument, nullptr, kClientId},
    {"keepalive", required_argument, nullptr, kKeepAlive},
    {"stop-wait", required_argument, nullptr, kStopWait},
    {"verbose", no_argument, nullptr, kVerbose},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

bool ParseNumber(const std::string& text, long low, long high, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// HOST, HOST:PORT, [IPv6] or [IPv6]:PORT.
bool ParseBroker(const std::string& text, RelayOptions& options, std::string& error) {
    std::string host = text, port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            error = "--broker '" + text + "': expected [ADDRESS] or [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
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
    if (text.find(':') != std::string::npos && text.back() == ':') {
        error = "--broker '" + text + "': no port after ':'";
        return false;
    }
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

// The first line of the file, without its line end.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

std::string DefaultClientId() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
    std::string user;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr)
        user = entry->pw_name;
    else
        user = std::to_string(getuid());
    return "kesp-relay-" + std::string(host) + "-" + user;
}

}  // namespace

bool ParseRelayOptions(int argc, char** argv, RelayOptions& options, std::string& error) {
    std::string passwordFile;
    long number = 0;
    optind = 0;  // a fresh scan, also when called more than once
    opterr = 0;
    for (;;) {
        const int id = getopt_long(argc, argv, "+hv", kLongOptions, nullptr);
        if (id == -1) break;
        const std::string value = optarg != nullptr ? optarg : "";
        switch (id) {
        case kBroker:
            if (!ParseBroker(value, options, error)) return false;
            break;
        case kCaFile: options.caFile = value; break;
        case kCert: options.certFile = value; break;
        case kKey: options.keyFile = value; break;
        case kUsername: options.username = value; break;
        case kPasswordFile: passwordFile = value; break;
        case kPasswordOnCommandLine:
            error = std::string("the password is not taken from the command line, where other users can see it; "
                                "use --password-file FILE or the environment variable ") +
                    kPasswordVariable;
            return false;
        case kTopic: options.topicFilter = value; break;
        case kClientId:
            if (value.empty()) {
                error = "--client-id must not be empty";
                return false;
            }
            options.clientId = value;
            break;
        case kKeepAlive:
            if (!ParseNumber(value, 5, 65535, number)) {
                error = "--keepalive must be a number of seconds from 5 to 65535";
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
        case kVerbose:
        case 'v': options.verbose = true; break;
        case kHelp:
        case 'h': options.showHelp = true; return true;
        case kVersion: options.showVersion = true; return true;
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

const char* RelayUsage() {
    return "usage: kesp-relay [OPTIONS]\n"
           "\n"
           "Subscribes to an MQTT broker and forwards each message on TOPIC-PREFIX/NAME\n"
           "as the notification {\"head\":\"zindle://notify/NAME\",\"body\":PAYLOAD} to the\n"
           "local channel 33, where veska-host calls the Lua handler VeskaService.NAME.\n"
           "An empty payload gives a notification without body.\n"
           "\n"
           "  --broker HOST[:PORT]  the broker (default localhost; port 1883, 8883 with\n"
           "                        TLS; an IPv6 address as [ADDRESS]:PORT)\n"
           "  --cafile FILE         use TLS, trusting the CA certificates in FILE (for a\n"
           "                        public CA: /etc/ssl/certs/ca-certificates.crt)\n"
           "  --cert FILE --key FILE\n"
           "                        client certificate and its key, for TLS\n"
           "  --username NAME       log in as NAME\n"
           "  --password-file FILE  the password is the first line of FILE; without it\n"
           "                        the environment variable KESP_RELAY_PASSWORD is used.\n"
           "                        There is no way to give it on the command line.\n"
           "  --topic FILTER        subscription filter ending in '#' (default\n"
           "                        veska/notify/#); the levels that '#' matches are the\n"
           "                        handler name, as written\n"
           "  --client-id ID        the session's client id (default\n"
           "                        kesp-relay-<hostname>-<user>; some brokers take at most\n"
           "                        23 characters); the broker keeps the session, and the\n"
           "                        messages for it, while the relay is away\n"
           "  --keepalive SECONDS   MQTT keep-alive interval (default 60)\n"
           "  --stop-wait SECONDS   on SIGTERM/SIGINT, how long the message in hand may\n"
           "                        still wait for an unreachable host (default 10)\n"
           "  -v, --verbose         one line on standard error per forwarded or refused\n"
           "                        message\n"
           "  -h, --help            show this help\n"
           "  --version             show the version\n"
           "\n"
           "Delivery: QoS 1 with a persistent session. Each message is forwarded before\n"
           "the next one is read; while the host is unreachable the relay holds the\n"
           "message and retries with a growing pause, and the broker keeps the rest.\n"
           "The broker is reconnected the same way. A payload that is not one JSON value\n"
           "(objects and arrays nested at most 30 deep, the notification at most 16 MiB)\n"
           "or a topic with an empty handler name is refused: acknowledged, counted and\n"
           "reported.\n"
           "SIGTERM and SIGINT end the relay after the message in hand.\n"
           "\n"
           "Exit codes: 0 after SIGTERM/SIGINT; 1 when a message had to be given up at\n"
           "the stop (the host stayed unreachable) or on an internal failure; 2 for a\n"
           "usage or configuration error; 3 when the broker refused the connection or\n"
           "the subscription (credentials, authorisation, client id).\n";
}
