/*
 * Serves metrics and a health check over HTTP with libmicrohttpd. Start has Listen open the
 * socket, then hands it to a daemon whose own thread calls Answer for the requests. Answer picks
 * the page by path and sends it through Reply. The page functions therefore run on the daemon's
 * thread, not on the one that called Start, and whatever they read must allow for that. The
 * endpoint has to outlive the daemon, which holds a plain pointer to it.
 */
#include "metrics_endpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exposition.h"

namespace {

// "[ADDR:]PORT" split; false when the form is wrong.
bool SplitAddress(const std::string& address, std::string& host, std::string& port) {
    // The last colon separates the port, so "[::1]:9100" splits into "[::1]" and "9100".
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        host.clear();
        port = address;
    } else {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        else if (host.find(':') != std::string::npos)
            return false;  // IPv6 without brackets
        // ":9100" and "[]:9100" are refused here. Only a bare "9100" gets through with an empty
        // host, which Listen turns into the loopback address.
        if (host.empty()) return false;
    }
    // At most five digits reach stoi, so it can neither overflow nor throw; 99999 still parses and
    // fails the range check.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    return std::stoi(port) <= 65535;
}

std::string Describe(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return address->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

// A listening socket on address; -1 with the failure and its reason.
int Listen(const std::string& address, std::string& bound, MetricsEndpoint::Failure& failure, std::string& error) {
    std::string host, port;
    if (!SplitAddress(address, host, port)) {
        failure = MetricsEndpoint::Failure::BadAddress;
        error = "--metrics needs [ADDRESS:]PORT with PORT from 0 to 65535 (an IPv6 address in brackets), not '" + address +
                "'";
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        failure = MetricsEndpoint::Failure::BadAddress;
        error = "--metrics " + address + ": cannot resolve '" + host + "': " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    int savedErrno = 0;
    // The first address that can be bound and listened on wins. When none can, savedErrno holds
    // the reason of the last attempt, copied before close or freeaddrinfo could change errno.
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            savedErrno = errno;
            continue;
        }
        const int on = 1;
        // Lets a restarted program bind the port again while connections of the previous run are
        // still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 64) != 0) {
            savedErrno = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        failure = MetricsEndpoint::Failure::CannotListen;
        error = "--metrics " + address + ": cannot listen: " + std::strerror(savedErrno);
        return -1;
    }
    // Read back from the socket because port 0 lets the kernel choose: bound then shows the real
    // port, not 0.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    bound = Describe(reinterpret_cast<sockaddr*>(&local), length);
    return fd;
}

MHD_Result Reply(MHD_Connection* connection, unsigned status, const std::string& body, const char* type) {
    // The body is copied because callers pass temporaries that are gone once this returns,
    // possibly before the bytes are sent.
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    const MHD_Result result = MHD_queue_response(connection, status, response);
    // Gives up only this function's reference; a queued response stays alive until the library has
    // sent it.
    MHD_destroy_response(response);
    return result;
}

}  // namespace

class EndpointRequests {
public:
    // libmicrohttpd's request callback, on the endpoint's thread.
    static MHD_Result Answer(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                             const char*, size_t* bodySize, void**) {
        const MetricsPages& pages = static_cast<MetricsEndpoint*>(self)->pages_;
        // The library reports body data in further calls; setting the size to 0 tells it that all
        // the bytes were consumed.
        if (*bodySize != 0) {  // a request body is not wanted: skip it
            *bodySize = 0;
            return MHD_YES;
        }
        const std::string path = url;
        // The path is checked before the method, so a POST to an unknown path gets 404, not 405.
        // The library passes the url without its query string, so "/metrics?x=1" matches too.
        if (path != "/metrics" && path != "/healthz")
            return Reply(connection, MHD_HTTP_NOT_FOUND, "not found: try /metrics or /healthz\n", "text/plain");
        // HEAD takes the same way as GET; the library leaves the body out of the reply.
        if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)
            return Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", "text/plain");
        if (path == "/metrics") return Reply(connection, MHD_HTTP_OK, pages.metrics(), ExpositionWriter::kContentType);
        // An empty reason means healthy; any other text becomes the body of a 503.
        const std::string reason = pages.unhealthy();
        if (reason.empty()) return Reply(connection, MHD_HTTP_OK, "ok\n", "text/plain");
        return Reply(connection, MHD_HTTP_SERVICE_UNAVAILABLE, reason + "\n", "text/plain");
    }
};

std::unique_ptr<MetricsEndpoint> MetricsEndpoint::Start(const std::string& address, MetricsPages pages, Failure& failure,
                                                        std::string& error) {
    failure = Failure::None;
    std::string bound;
    const int fd = Listen(address, bound, failure, error);
    if (fd < 0) return nullptr;
    std::unique_ptr<MetricsEndpoint> endpoint(new MetricsEndpoint(std::move(pages), bound));
    // One thread answers every request, so the pages run one at a time; a
    // client that stalls is cut after 10 s.
    endpoint->daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO, 0, nullptr, nullptr,
                                         &EndpointRequests::Answer, endpoint.get(), MHD_OPTION_LISTEN_SOCKET, fd,
                                         MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    // On this path daemon_ is null, so destroying the endpoint stops nothing.
    if (endpoint->daemon_ == nullptr) {
        close(fd);
        failure = Failure::CannotListen;
        error = "--metrics " + address + ": cannot start the HTTP server (libmicrohttpd)";
        return nullptr;
    }
    return endpoint;
}

// The daemon is stopped in the destructor's body, before the members are destroyed, so pages_ is
// still there for a request being answered.
MetricsEndpoint::~MetricsEndpoint() {
    // MHD_stop_daemon joins the thread and closes the listening socket.
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}
