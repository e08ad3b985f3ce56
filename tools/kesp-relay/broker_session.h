// The relay's main loop: one libmosquitto client driven by poll on this
// thread, with a persistent session (clean session off) and a QoS 1
// subscription to each topic filter.
//
// libmosquitto acknowledges a QoS 1 message to the broker before it hands
// it over (version 2.0 offers no way to delay that), so each message is
// mapped and handed to the ChannelForwarder inside the message callback,
// before the next packet is read: a message the relay has not read stays
// unacknowledged at the broker, and one it has read is held by the
// forwarder until the host has handled it. While the forwarder is full, the
// callback waits, and the broker keeps the rest. A lost broker connection is re-established with a growing
// pause (100 ms doubling up to 5 s). A stop request ends the loop after the
// packet being read and the host's acknowledgement of what the relay holds;
// the session stays at the broker. SIGUSR1 prints the counts. The broker's
// connection, the messages' arrival and the refusals go to the status.
//
// Threads: Run and every callback run on the calling thread. The objects
// handed in must outlive the session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backoff.h"
#include "channel_forwarder.h"
#include "counts_signal.h"
#include "notification_mapper.h"
#include "refusal_report.h"
#include "relay_options.h"
#include "relay_status.h"
#include "stop_signal.h"

struct mosquitto;
struct mosquitto_message;

class BrokerSession {
public:
    BrokerSession(const RelayOptions& options, NotificationMapper& mapper, ChannelForwarder& forwarder,
                  RefusalReport& report, const StopSignal& stop, CountsSignal& counts, RelayStatus& status);
    ~BrokerSession();
    BrokerSession(const BrokerSession&) = delete;
    BrokerSession& operator=(const BrokerSession&) = delete;

    // Runs until a stop request or a refusal by the broker; returns the
    // program's exit code (see RelayUsage).
    int Run();

private:
    static void OnConnect(mosquitto* client, void* self, int code, int flags);
    static void OnSubscribe(mosquitto* client, void* self, int mid, int count, const int* granted);
    static void OnMessage(mosquitto* client, void* self, const mosquitto_message* message);

    // Sets up the client; false with a message on standard error when the
    // options cannot be applied.
    bool Configure();
    void HandleMessage(const mosquitto_message& message);
    // A libmosquitto result as a line of text; savedErrno: errno right
    // after the call.
    std::string Error(int code, int savedErrno) const;
    // The counts for the stop summary and SIGUSR1.
    std::string Counts(size_t givenUp) const;
    // One round of poll and the client's reading, writing and timers;
    // false when the connection is gone.
    bool Step();
    // Reads what the broker sent: a packet, then more while the socket
    // still holds bytes (at most a bounded run). libmosquitto's result.
    int ReadWhileBuffered(int socket);
    // Ends the connection so that the broker gets every acknowledgement
    // sent; the session stays at the broker.
    void LeaveBroker();
    void SetBrokerConnected(bool connected);

    const RelayOptions& options_;
    std::vector<std::string> subscriptions_;
    NotificationMapper& mapper_;
    ChannelForwarder& forwarder_;
    RefusalReport& report_;
    const StopSignal& stop_;
    CountsSignal& counts_;
    RelayStatus& status_;
    mosquitto* client_ = nullptr;
    Backoff backoff_{std::chrono::milliseconds(100), std::chrono::milliseconds(5000)};
    bool refusedByBroker_ = false;
    bool connectionReported_ = false;  // the current outage was reported
};
