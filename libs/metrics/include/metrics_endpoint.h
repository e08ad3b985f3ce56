// The HTTP side of a program's metrics: /metrics (the Prometheus text
// format) and /healthz, served by libmicrohttpd on a thread of its own.
//
// Threads: Start and the destructor run on the program's thread. The pages'
// functions run on the endpoint's thread, one request at a time, for as long
// as the endpoint lives; they must read only what they guard themselves (a
// snapshot under a lock), never the program's Lua state or service. Create
// the endpoint after the program has blocked its signals, so that its thread
// inherits the mask.
#pragma once

#include <functional>
#include <memory>
#include <string>

struct MHD_Daemon;

struct MetricsPages {
    std::function<std::string()> metrics;    // the text exposition
    std::function<std::string()> unhealthy;  // why not serving; empty while serving
};

class MetricsEndpoint {
public:
    enum class Failure { None, BadAddress, CannotListen };

    // Listens on address, "[ADDR:]PORT" (ADDR a host name, an IPv4 address or
    // an IPv6 one in brackets; loopback when left out; PORT 0 picks a free
    // one). Null on failure, with its kind and a one-line reason.
    static std::unique_ptr<MetricsEndpoint> Start(const std::string& address, MetricsPages pages, Failure& failure,
                                                  std::string& error);
    ~MetricsEndpoint();  // stops serving and joins the endpoint's thread
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Where it listens: "127.0.0.1:9464", "[::1]:9464".
    const std::string& Address() const { return address_; }

private:
    MetricsEndpoint(MetricsPages pages, std::string address) : pages_(std::move(pages)), address_(std::move(address)) {}
    friend class EndpointRequests;  // the request callback

    MetricsPages pages_;
    std::string address_;
    MHD_Daemon* daemon_ = nullptr;
};
