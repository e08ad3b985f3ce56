#include "relay_metrics.h"

#include <chrono>
#include <string>

#include "exposition.h"

namespace {

// The text exposition of one snapshot; now: the time its ages are measured at.
std::string RelayMetricsText(const RelayFigures& f, std::chrono::steady_clock::time_point now) {
    using Type = ExpositionWriter::Type;
    const auto count = [](uint64_t n) { return static_cast<double>(n); };
    ExpositionWriter w;
    w.Family("veska_build_info", Type::Gauge, "The program and its version; always 1.");
    w.Sample(1, {{"program", "kesp-relay"}, {"version", KESP_RELAY_VERSION}});
    w.Family("veska_relay_messages_forwarded_total", Type::Counter, "Messages sent to the host, first sends only.");
    w.Sample(count(f.forwarded));
    w.Family("veska_relay_messages_resent_total", Type::Counter,
             "Messages sent again, to the next host, after a host went away without acknowledging them.");
    w.Sample(count(f.resent));
    w.Family("veska_relay_messages_handled_total", Type::Counter,
             "Messages the host acknowledged as handled (its handler ran, with or without an error).");
    w.Sample(count(f.handled));
    w.Family("veska_relay_messages_dropped_total", Type::Counter,
             "Messages the host acknowledged as dropped (no handler, not JSON...).");
    w.Sample(count(f.dropped));
    w.Family("veska_relay_messages_refused_total", Type::Counter,
             "Messages from the broker that could not be made notifications (payload or topic).");
    w.Sample(count(f.refused));
    w.Family("veska_relay_messages_given_up_total", Type::Counter,
             "Messages given up at a stop: the host did not acknowledge them within the stop wait.");
    w.Sample(count(f.givenUp));
    w.Family("veska_relay_messages_held", Type::Gauge,
             "Messages taken from the broker and not yet acknowledged by the host (in flight).");
    w.Sample(static_cast<double>(f.held));
    w.Family("veska_relay_broker_connected", Type::Gauge, "1 while connected to the broker, else 0.");
    w.Sample(f.brokerConnected ? 1 : 0);
    const uint64_t connections = f.sessionsResumed + f.sessionsNew;
    w.Family("veska_relay_broker_reconnects_total", Type::Counter, "Connections to the broker after the first one.");
    w.Sample(count(connections > 0 ? connections - 1 : 0));
    w.Family("veska_relay_broker_sessions_total", Type::Counter,
             "Connections to the broker, by whether the broker still had the relay's session.");
    w.Sample(count(f.sessionsResumed), {{"session", "resumed"}});
    w.Sample(count(f.sessionsNew), {{"session", "new"}});
    w.Family("veska_relay_host_reachable", Type::Gauge, "1 while connected to the host on the channel, else 0.");
    w.Sample(f.hostReachable ? 1 : 0);
    w.Family("veska_relay_seconds_since_last_message", Type::Gauge,
             "Seconds since the last message came from the broker (since the start before the first).");
    w.Sample(std::chrono::duration<double>(now - f.lastMessage).count());
    return w.Text();
}

}  // namespace

MetricsPages RelayMetricsPages(const RelayStatus& status) {
    MetricsPages pages;
    pages.metrics = [&status] { return RelayMetricsText(status.Read(), std::chrono::steady_clock::now()); };
    pages.unhealthy = [&status] {
        const RelayFigures f = status.Read();
        if (!f.brokerConnected && !f.hostReachable) return std::string("not connected to the broker nor to the host");
        if (!f.brokerConnected) return std::string("not connected to the broker");
        if (!f.hostReachable) return std::string("the host on channel 33 is not reachable");
        return std::string();
    };
    return pages;
}
