// kesp-relay: forwards notifications from an MQTT broker to the local
// channel 33.
#include <mosquitto.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include "broker_session.h"
#include "channel_forwarder.h"
#include "counts_signal.h"
#include "notification_mapper.h"
#include "refusal_report.h"
#include "relay_options.h"
#include "relay_status.h"
#ifdef VESKA_HAVE_METRICS
#include "relay_metrics.h"
#endif
#include "stop_signal.h"
#include "topic_routes.h"

int main(int argc, char** argv) {
    RelayOptions options;
    std::string error;
    if (!ParseRelayOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "kesp-relay: %s\nTry 'kesp-relay --help' for more information.\n", error.c_str());
        return 2;
    }
    if (options.showHelp) {
        std::fputs(RelayUsage(), stdout);
        return 0;
    }
    if (options.showVersion) {
        int major = 0, minor = 0, revision = 0;
        mosquitto_lib_version(&major, &minor, &revision);
        std::printf("kesp-relay %s (libmosquitto %d.%d.%d)\n", KESP_RELAY_VERSION, major, minor, revision);
        return 0;
    }
    std::optional<TopicRoutes> routes = TopicRoutes::For(options.Subscriptions(), options.maps, error);
    if (!routes) {
        std::fprintf(stderr, "kesp-relay: %s\nTry 'kesp-relay --help' for more information.\n", error.c_str());
        return 2;
    }
    NotificationMapper mapper(std::move(*routes), options.envelope);
    // A host that goes away must fail the send, not end the relay.
    signal(SIGPIPE, SIG_IGN);

    // Before the stop signal's thread starts, so that it inherits the mask.
    CountsSignal counts;
    if (!counts.Ok()) {
        std::fprintf(stderr, "kesp-relay: cannot watch SIGUSR1\n");
        return 1;
    }
    RelayStatus status;
    ChannelForwarder forwarder(options.inFlight, options.verbose, options.quiet,
                               options.metrics.empty() ? nullptr : &status);
    StopSignal stop(options.stopWait, [&forwarder] { forwarder.Abandon(); });
    if (!stop.Ok()) {
        std::fprintf(stderr, "kesp-relay: cannot watch SIGTERM and SIGINT\n");
        return 1;
    }
#ifdef VESKA_HAVE_METRICS
    // After the signals are blocked: the endpoint's thread inherits the mask.
    std::unique_ptr<MetricsEndpoint> metrics;
    if (!options.metrics.empty()) {
        MetricsEndpoint::Failure failure;
        metrics = MetricsEndpoint::Start(options.metrics, RelayMetricsPages(status), failure, error);
        if (metrics == nullptr) {
            std::fprintf(stderr, "kesp-relay: %s\n", error.c_str());
            return failure == MetricsEndpoint::Failure::BadAddress ? 2 : 1;
        }
        if (!options.quiet)
            std::fprintf(stderr, "kesp-relay: metrics on http://%s/metrics\n", metrics->Address().c_str());
    }
#else
    if (!options.metrics.empty()) {
        std::fprintf(stderr,
                     "kesp-relay: --metrics: this build has no metrics support (built without libmicrohttpd)\n");
        return 2;
    }
#endif
    RefusalReport report(options.verbose);
    mosquitto_lib_init();
    int exitCode = 0;
    {
        BrokerSession session(options, mapper, forwarder, report, stop, counts, status);
        exitCode = session.Run();
    }
    mosquitto_lib_cleanup();
    return exitCode;
}
