// veska-host --metrics: the module's counts and the host's state as
// Prometheus metrics on /metrics, and /healthz (200 while the module's
// channel takes notifications, else 503 with the reason).
//
// Threads: Start, Update, TimeoutMs and CountReload run on the host's loop
// thread, the only one that touches Lua. Update copies what it read into a
// snapshot under a lock; the endpoint's thread formats its pages from that
// snapshot alone.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "lua_script.h"
#include "metrics_endpoint.h"
#include "module_counts.h"

struct lua_State;

class HostMetrics {
public:
    static std::unique_ptr<HostMetrics> Start(const std::string& address, MetricsEndpoint::Failure& failure,
                                              std::string& error);

    // Reads the counts and the channel's state through L, at most every
    // kRefresh (a call that comes sooner is caught up after TimeoutMs).
    void Update(lua_State* L);
    // The longest the loop may wait before the next Update: kRefresh after
    // the last read when one was skipped, else kIdleRefresh, so that what
    // changes without a message (peers connecting) shows while idle too.
    int TimeoutMs() const;
    void CountReload(bool succeeded);

    const std::string& Address() const { return endpoint_->Address(); }

    static constexpr std::chrono::milliseconds kRefresh{100};
    static constexpr std::chrono::milliseconds kIdleRefresh{1000};

private:
    struct Snapshot {
        ModuleCounts counts;
        ModuleWaiting waiting;
        bool moduleLoaded = false;
        std::string notServing;  // empty while the channel takes notifications
        uint64_t reloads = 0;
        uint64_t failedReloads = 0;
    };

    HostMetrics() = default;
    std::string MetricsPage() const;
    std::string Unhealthy() const;

    using Clock = std::chrono::steady_clock;
    Clock::time_point lastRead_{};
    bool behind_ = false;  // an Update was skipped: one is due kRefresh after lastRead_
    mutable std::mutex mutex_;
    Snapshot snapshot_;  // under mutex_
    // Last: it goes first, so its thread never sees the rest destroyed.
    std::unique_ptr<MetricsEndpoint> endpoint_;
};
