#include "broker_session.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// CONNACK codes after which trying again cannot help.
bool IsFinalRefusal(int code) { return code == 1 || code == 2 || code == 4 || code == 5; }

// What a libmosquitto result means, for a person. System errors come as
// MOSQ_ERR_ERRNO with errno set, which must be read at once (savedErrno);
// a few codes have no text of their own in libmosquitto.
std::string ClientError(int code, int savedErrno, int keepAliveSeconds) {
    switch (code) {
    case MOSQ_ERR_ERRNO:
        // Run and Step set errno to 0 before calling the library, so a 0 here means that no system
        // call failed, as when the peer simply closed the connection.
        if (savedErrno == 0) return "the connection ended without a system error";
        return std::strerror(savedErrno);
    case MOSQ_ERR_KEEPALIVE:
        return "the broker did not answer within the keep-alive interval of " + std::to_string(keepAliveSeconds) +
               " s (the link or the broker is gone)";
    case MOSQ_ERR_LOOKUP: return "the broker's host name cannot be resolved";
    case MOSQ_ERR_MALFORMED_PACKET: return "the broker sent a malformed packet";
    case MOSQ_ERR_TIMEOUT: return "timed out";
    case MOSQ_ERR_ADMINISTRATIVE_ACTION: return "the broker's administrator ended the connection";
    default: break;
    }
    const std::string text = mosquitto_strerror(code);
    // This has to be compared before the full stop is cut off below. The cut lets the text stand
    // inside a longer line: "Out of memory." becomes "Out of memory".
    if (text == "Unknown error.") return "libmosquitto failure " + std::to_string(code);
    if (!text.empty() && text.back() == '.') return text.substr(0, text.size() - 1);
    return text;
}

}  // namespace

BrokerSession::BrokerSession(const RelayOptions& options, NotificationMapper& mapper, ChannelForwarder& forwarder,
                             RefusalReport& report, const StopSignal& stop, CountsSignal& counts, RelayStatus& status)
    : options_(options),
      subscriptions_(options.Subscriptions()),
      mapper_(mapper),
      forwarder_(forwarder),
      report_(report),
      stop_(stop),
      counts_(counts),
      status_(status) {}

void BrokerSession::SetBrokerConnected(bool connected) {
    status_.Update([connected](RelayFigures& f) { f.brokerConnected = connected; });
}

std::string BrokerSession::Error(int code, int savedErrno) const {
    return ClientError(code, savedErrno, options_.keepAliveSeconds);
}

// LeaveBroker only shuts down the sending side, so the socket itself is closed here, with the
// client. The pointer is null if mosquitto_new failed.
BrokerSession::~BrokerSession() {
    if (client_ != nullptr) mosquitto_destroy(client_);
}

bool BrokerSession::Configure() {
    // The false asks for a persistent session: the broker keeps the subscriptions and queued
    // messages under this client id between connections. The last argument comes back to the
    // callbacks as self.
    client_ = mosquitto_new(options_.clientId.c_str(), false, this);
    if (client_ == nullptr) {
        std::fprintf(stderr, "kesp-relay: cannot create the MQTT client: %s\n", std::strerror(errno));
        return false;
    }
    // The refusal codes in IsFinalRefusal and the granted values in OnSubscribe are those of MQTT
    // 3.1.1; version 5 numbers its refusals differently.
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_with_flags_callback_set(client_, &BrokerSession::OnConnect);
    mosquitto_subscribe_callback_set(client_, &BrokerSession::OnSubscribe);
    mosquitto_message_callback_set(client_, &BrokerSession::OnMessage);
    if (!options_.username.empty()) {
        // A null password sends the user name alone, which is not the same as sending an empty
        // password.
        const char* password = options_.password ? options_.password->c_str() : nullptr;
        if (const int rc = mosquitto_username_pw_set(client_, options_.username.c_str(), password); rc != 0) {
            std::fprintf(stderr, "kesp-relay: cannot use the user name: %s\n", mosquitto_strerror(rc));
            return false;
        }
    }
    // The CA file alone decides whether TLS is used: without it, a certificate or key in the
    // options has no effect.
    if (!options_.caFile.empty()) {
        const char* cert = options_.certFile.empty() ? nullptr : options_.certFile.c_str();
        const char* key = options_.keyFile.empty() ? nullptr : options_.keyFile.c_str();
        if (const int rc = mosquitto_tls_set(client_, options_.caFile.c_str(), nullptr, cert, key, nullptr); rc != 0) {
            // Saved first, because building and printing the message may change errno.
            const int savedErrno = errno;
            std::fprintf(stderr, "kesp-relay: cannot set up TLS with --cafile %s%s%s: %s\n", options_.caFile.c_str(),
                         cert ? " --cert " : "", cert ? cert : "", Error(rc, savedErrno).c_str());
            return false;
        }
    }
    return true;
}

int BrokerSession::Run() {
    if (!Configure()) return 2;
    bool everConnected = false;
    while (!stop_.Requested() && !refusedByBroker_) {
        errno = 0;
        const int rc = everConnected ? mosquitto_reconnect_async(client_)
                                     : mosquitto_connect_async(client_, options_.brokerHost.c_str(), options_.Port(),
                                                               options_.keepAliveSeconds);
        const int savedErrno = errno;
        everConnected = true;
        if (rc == MOSQ_ERR_SUCCESS) {
            while (!stop_.Requested() && !refusedByBroker_ && Step()) {
            }
            SetBrokerConnected(false);
            if (stop_.Requested() || refusedByBroker_) break;
        } else if (!connectionReported_) {
            std::fprintf(stderr, "kesp-relay: cannot connect to the broker at %s:%d: %s; retrying\n",
                         options_.brokerHost.c_str(), options_.Port(), Error(rc, savedErrno).c_str());
            connectionReported_ = true;
        }
        stop_.WaitFor(backoff_.Next());
    }
    // Finish what the host holds before leaving: its acknowledgements may
    // still come within the stop wait.
    const bool drained = forwarder_.Drain() == ChannelForwarder::Outcome::Sent;
    LeaveBroker();
    const size_t givenUp = drained ? 0 : forwarder_.Held();
    status_.Update([givenUp](RelayFigures& f) {
        f.brokerConnected = false;
        f.givenUp += givenUp;
    });
    if (givenUp > 0)
        std::fprintf(stderr, "kesp-relay: gave up %zu message(s), from %s on: the host did not acknowledge them "
                             "within the stop wait (it may still handle those it got)\n",
                     givenUp, forwarder_.OldestHeld().c_str());
    std::fprintf(stderr, "kesp-relay: stopped: %s\n", Counts(givenUp).c_str());
    if (refusedByBroker_) return 3;
    return givenUp > 0 ? 1 : 0;
}

// givenUp is part of Held() and is subtracted so that no message is counted twice: with 3 held and
// 3 given up the line says "0 held, 3 given up". It must not exceed Held(), or the unsigned
// difference wraps around.
std::string BrokerSession::Counts(size_t givenUp) const {
    const ChannelForwarder::Counts& totals = forwarder_.Totals();
    char line[256];
    std::snprintf(line, sizeof line, "%llu forwarded, %llu sent again, %llu handled, %llu dropped by the host, "
                                     "%llu refused, %zu held, %zu given up",
                  static_cast<unsigned long long>(totals.sent), static_cast<unsigned long long>(totals.replayed),
                  static_cast<unsigned long long>(totals.handled), static_cast<unsigned long long>(totals.dropped),
                     static_cast<unsigned long long>(report_.Count()), forwarder_.Held() - givenUp, givenUp);
    return line;
}

void BrokerSession::LeaveBroker() {
    const int socket = mosquitto_socket(client_);
    if (socket < 0) return;
    // One deadline serves both loops below, so time spent writing shortens the wait for the broker
    // to close.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const auto left = [&deadline] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Kept at 0 or above, because poll takes a negative timeout as "wait without limit": 5 ms
        // past the deadline gives 0, not -5.
        return static_cast<int>(std::max<long long>(0, ms.count()));
    };
    // Hand over the acknowledgements still queued.
    while (mosquitto_want_write(client_) && left() > 0) {
        pollfd out = {socket, POLLOUT, 0};
        if (poll(&out, 1, left()) <= 0 || mosquitto_loop_write(client_, 1) != MOSQ_ERR_SUCCESS) return;
    }
    // Closing a socket with unread data resets the connection, and the
    // broker would drop the acknowledgements it has not read yet. So end
    // the sending side and wait for the broker to close; what it still sends
    // is not acknowledged and comes again in the next session.
    shutdown(socket, SHUT_WR);
    char discard[16384];
    for (;;) {
        pollfd in = {socket, POLLIN, 0};
        if (poll(&in, 1, left()) <= 0) break;
        // Reads the socket directly instead of through libmosquitto, so OnMessage does not run and
        // nothing new reaches the forwarder after its drain.
        const ssize_t n = recv(socket, discard, sizeof discard, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
}

int BrokerSession::ReadWhileBuffered(int socket) {
    // libmosquitto reads one packet per call; while the socket holds more
    // bytes, the next ones are read at once instead of after another poll.
    // A bounded run, so the writes, the keep-alive and a stop request wait
    // for at most that many packets.
    constexpr int kMostReadsPerWake = 256;
    int rc = mosquitto_loop_read(client_, 1);
    int waiting = 0;
    for (int reads = 1; rc == MOSQ_ERR_SUCCESS && reads < kMostReadsPerWake; ++reads) {
        if (ioctl(socket, FIONREAD, &waiting) != 0 || waiting <= 0) break;
        rc = mosquitto_loop_read(client_, 1);
    }
    return rc;
}

bool BrokerSession::Step() {
    const int socket = mosquitto_socket(client_);
    if (socket < 0) return false;
    pollfd fds[3] = {{socket, static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)), 0},
                     {stop_.Fd(), POLLIN, 0},
                     {counts_.Fd(), POLLIN, 0}};
    // Wake at least once a second for the keep-alive.
    if (poll(fds, 3, 1000) < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) return true;
    if (fds[2].revents != 0 && counts_.Take()) std::fprintf(stderr, "kesp-relay: %s\n", Counts(0).c_str());
    int rc = MOSQ_ERR_SUCCESS;
    errno = 0;
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = ReadWhileBuffered(socket);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(client_)) rc = mosquitto_loop_write(client_, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(client_);
    // Acknowledgements, and a host gone with messages unhandled.
    if (forwarder_.Poll() == ChannelForwarder::Outcome::Abandoned) return false;
    if (rc == MOSQ_ERR_SUCCESS) return true;
    const int savedErrno = errno;
    if (!connectionReported_ && !refusedByBroker_) {
        std::fprintf(stderr, "kesp-relay: lost the connection to the broker at %s:%d: %s; reconnecting\n",
                     options_.brokerHost.c_str(), options_.Port(), Error(rc, savedErrno).c_str());
        connectionReported_ = true;
    }
    return false;
}

void BrokerSession::OnConnect(mosquitto* client, void* self, int code, int flags) {
    auto& session = *static_cast<BrokerSession*>(self);
    if (code != 0) {
        std::fprintf(stderr, "kesp-relay: the broker at %s:%d refused the connection: %s\n",
                     session.options_.brokerHost.c_str(), session.options_.Port(), mosquitto_connack_string(code));
        if (IsFinalRefusal(code)) session.refusedByBroker_ = true;
        session.connectionReported_ = true;
        return;
    }
    session.connectionReported_ = false;
    session.backoff_.Reset();
    session.status_.Update([flags](RelayFigures& f) {
        f.brokerConnected = true;
        ++((flags & 1) != 0 ? f.sessionsResumed : f.sessionsNew);
    });
    if (!session.options_.quiet)
        std::fprintf(stderr, "kesp-relay: connected to the broker at %s:%d as '%s' (%s)\n",
                     session.options_.brokerHost.c_str(), session.options_.Port(), session.options_.clientId.c_str(),
                     (flags & 1) != 0 ? "session resumed" : "new session");
    // Subscribing again to the same filters keeps the session's messages; it
    // also applies filters changed since the last run.
    std::vector<char*> filters;
    for (std::string& filter : session.subscriptions_) filters.push_back(filter.data());
    if (const int rc = mosquitto_subscribe_multiple(client, nullptr, static_cast<int>(filters.size()), filters.data(),
                                                    1, 0, nullptr);
        rc != 0)
        std::fprintf(stderr, "kesp-relay: cannot subscribe: %s\n", session.Error(rc, errno).c_str());
}

void BrokerSession::OnSubscribe(mosquitto*, void* self, int, int count, const int* granted) {
    auto& session = *static_cast<BrokerSession*>(self);
    for (size_t i = 0; i < session.subscriptions_.size(); ++i) {
        const char* filter = session.subscriptions_[i].c_str();
        // The count is checked first, so granted is not read past its end; a filter without an
        // answer counts as refused. With two filters and the answer {1, 128}, the first is
        // subscribed, the second is reported, and Run ends with 3.
        if (static_cast<int>(i) >= count || granted[i] > 2) {
            std::fprintf(stderr, "kesp-relay: the broker refused the subscription to '%s'\n", filter);
            session.refusedByBroker_ = true;
            continue;
        }
        if (granted[i] == 0)
            std::fprintf(stderr, "kesp-relay: the broker granted only QoS 0 for '%s': messages can be lost\n",
                         filter);
        if (!session.options_.quiet) std::fprintf(stderr, "kesp-relay: subscribed to '%s'\n", filter);
    }
}

void BrokerSession::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    static_cast<BrokerSession*>(self)->HandleMessage(*message);
}

void BrokerSession::HandleMessage(const mosquitto_message& message) {
    const std::string topic = message.topic != nullptr ? message.topic : "";
    const std::string_view payload(static_cast<const char*>(message.payload),
                                   message.payloadlen > 0 ? static_cast<size_t>(message.payloadlen) : 0);
    NotificationMapper::Result mapped = mapper_.Map(topic, payload, message.mid);
    status_.Update([](RelayFigures& f) { f.lastMessage = std::chrono::steady_clock::now(); });
    if (!mapped.ok) {
        report_.Refuse(topic, mapped.refusal);
        status_.Update([this](RelayFigures& f) { f.refused = report_.Count(); });
        return;
    }
    const std::string what = "the message on '" + topic + "'";
    const size_t size = mapped.document.size();
    if (forwarder_.Forward({std::move(mapped.document), mapped.redeliveredAt, what}) ==
        ChannelForwarder::Outcome::Abandoned)
        return;
    if (options_.verbose)
        std::fprintf(stderr, "kesp-relay: forwarded '%s' to %s (%zu bytes)\n", topic.c_str(), mapped.handler.c_str(),
                     size);
}
