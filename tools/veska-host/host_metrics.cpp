#include "host_metrics.h"

#include "exposition.h"

std::unique_ptr<HostMetrics> HostMetrics::Start(const std::string& address, MetricsEndpoint::Failure& failure,
                                                std::string& error) {
    std::unique_ptr<HostMetrics> metrics(new HostMetrics());
    HostMetrics* self = metrics.get();
    MetricsPages pages{[self] { return self->MetricsPage(); }, [self] { return self->Unhealthy(); }};
    metrics->endpoint_ = MetricsEndpoint::Start(address, std::move(pages), failure, error);
    if (metrics->endpoint_ == nullptr) return nullptr;
    {
        std::lock_guard lock(metrics->mutex_);
        metrics->snapshot_.notServing = "starting: the script has not run yet";
    }
    return metrics;
}

void HostMetrics::Update(lua_State* L) {
    const Clock::time_point now = Clock::now();
    if (now < lastRead_ + kRefresh) {
        behind_ = true;
        return;
    }
    lastRead_ = now;
    behind_ = false;
    ModuleCounts counts;
    const bool loaded = ReadModuleCounts(L, counts);
    std::string reason;
    ModuleListening(L, reason);
    ModuleWaiting waiting;
    ReadModuleWaiting(L, waiting);
    std::lock_guard lock(mutex_);
    snapshot_.counts = counts;
    snapshot_.waiting = waiting;
    snapshot_.moduleLoaded = loaded;
    snapshot_.notServing = reason;
}

int HostMetrics::TimeoutMs() const {
    const Clock::time_point due = lastRead_ + (behind_ ? kRefresh : kIdleRefresh);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) + 1 : 0;
}

void HostMetrics::CountReload(bool succeeded) {
    std::lock_guard lock(mutex_);
    ++(succeeded ? snapshot_.reloads : snapshot_.failedReloads);
}

std::string HostMetrics::Unhealthy() const {
    std::lock_guard lock(mutex_);
    return snapshot_.notServing.empty() ? std::string() : "not serving: " + snapshot_.notServing;
}

std::string HostMetrics::MetricsPage() const {
    Snapshot s;
    {
        std::lock_guard lock(mutex_);
        s = snapshot_;
    }
    using Type = ExpositionWriter::Type;
    const ModuleCounts& c = s.counts;
    uint64_t dropped = 0;
    for (const uint64_t n : c.dropped) dropped += n;
    ExpositionWriter w;
    w.Family("veska_build_info", Type::Gauge, "The program and its version; always 1.");
    w.Sample(1, {{"program", "veska-host"}, {"version", VESKA_VERSION}});
    w.Family("veska_host_serving", Type::Gauge, "1 while the module's channel takes notifications, else 0.");
    w.Sample(s.notServing.empty() ? 1 : 0);
    w.Family("veska_host_module_loaded", Type::Gauge, "1 when the script loaded VeskaService, else 0.");
    w.Sample(s.moduleLoaded ? 1 : 0);
    w.Family("veska_host_notifications_received_total", Type::Counter,
             "Packets taken from the channel and dispatched: handled, raised or dropped.");
    w.Sample(static_cast<double>(c.notifications + dropped));
    w.Family("veska_host_notifications_handled_total", Type::Counter,
             "Notifications whose handler returned without an error.");
    w.Sample(static_cast<double>(c.notifications >= c.handlerErrors ? c.notifications - c.handlerErrors : 0));
    w.Family("veska_host_notifications_raised_total", Type::Counter, "Notifications whose handler raised an error.");
    w.Sample(static_cast<double>(c.handlerErrors));
    w.Family("veska_host_notifications_dropped_total", Type::Counter,
             "Packets that called no handler, by cause (the keys of VeskaService.loop.stats().dropped).");
    for (int cause = 0; cause < kDropCauses; ++cause)
        w.Sample(static_cast<double>(c.dropped[cause]), {{"cause", kDropCauseNames[cause].key}});
    w.Family("veska_host_disconnects_total", Type::Counter, "Peers that disconnected, stalled ones included.");
    w.Sample(static_cast<double>(c.disconnects));
    w.Family("veska_host_stalled_peers_total", Type::Counter,
             "Peers cut for sending nothing in the middle of a packet while the channel was full.");
    w.Sample(static_cast<double>(c.stalledPeers));
    w.Family("veska_host_acknowledgements_total", Type::Counter,
             "Outcomes sent back to the senders that asked for acknowledgements.");
    w.Sample(static_cast<double>(c.acknowledgements));
    w.Family("veska_host_peers_connected", Type::Gauge, "Peers connected to the channel and being read.");
    w.Sample(static_cast<double>(s.waiting.peers));
    w.Family("veska_host_queue_events", Type::Gauge, "Packets and disconnects received and not yet dispatched.");
    w.Sample(static_cast<double>(s.waiting.events));
    w.Family("veska_host_queue_bytes", Type::Gauge, "Bytes of the packets waiting in the channel's queue.");
    w.Sample(static_cast<double>(s.waiting.bytes));
    if (!c.handlerSecondsBounds.empty()) {
        w.Family("veska_host_handler_seconds", Type::Histogram,
                 "Time of each notification's handler call, its argument's conversion included.");
        w.Histogram(c.handlerSecondsBounds, c.handlerSecondsCounts, c.handlerSecondsSum);
    }
    w.Family("veska_host_reloads_total", Type::Counter, "Reloads of the script on SIGHUP, by result.");
    w.Sample(static_cast<double>(s.reloads), {{"result", "succeeded"}});
    w.Sample(static_cast<double>(s.failedReloads), {{"result", "failed"}});
    return w.Text();
}
