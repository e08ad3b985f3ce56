// Sends notification documents to the host on channel 33 and holds each one
// until the host has handled it.
//
// The forwarder asks the host for acknowledgements when it connects. Every
// document it sends stays in a queue, in the order sent, until the host
// acknowledges it (handled, raised, or dropped for a stated cause). When the
// connection ends (the host stopped, crashed or was killed), the documents
// still in the queue were not handled: the forwarder connects again and
// sends them once more, in order, before anything newer, marked as
// redelivered (NotificationMapper::MarkRedelivered). A host that answers no
// acknowledgements (an older one) gets the documents without them, and
// nothing is held.
//
// Forward returns once the document was sent and the queue has room for the
// next one: the queue holds at most inFlight documents and about
// kMaxHeldBytes bytes (always at least one document). While the host is
// unreachable it retries with a growing pause (50 ms doubling up to 2 s);
// while the host's queue is full the send itself blocks. The first failure
// of a run of failures is reported on standard error, and so is the
// recovery.
//
// With a status (kesp-relay --metrics), the counts, the held documents and
// whether the host is reachable are written to it as they change, and an
// idle forwarder connects to the host ahead of the first document (trying
// again every kProbeInterval), so that the status knows whether it is there.
//
// Threads: Forward, Poll and Drain run on one thread at a time. Abandon may
// be called from any other thread, at any time: it ends a Forward, Poll or
// Drain in progress, including a send blocked on a full queue (by closing
// the peer connection), and makes every later call give up at once.
#pragma once

#include <kespIPC.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "relay_status.h"

class ChannelForwarder {
public:
    static constexpr size_t kMaxHeldBytes = 64u * 1024u * 1024u;
    static constexpr std::chrono::seconds kProbeInterval{2};

    // quiet: no lines about the host coming back; verbose: a line for every
    // message the host dropped (else for the first). status: null, or where
    // to report (it must outlive the forwarder).
    ChannelForwarder(size_t inFlight, bool verbose, bool quiet, RelayStatus* status = nullptr)
        : inFlight_(inFlight), verbose_(verbose), quiet_(quiet), status_(status) {}
    ~ChannelForwarder();
    ChannelForwarder(const ChannelForwarder&) = delete;
    ChannelForwarder& operator=(const ChannelForwarder&) = delete;

    // One document and what the messages call it (for example its topic).
    // redeliveredAt: where a replay marks it (std::string::npos: nowhere).
    struct Document {
        std::string text;
        size_t redeliveredAt = std::string::npos;
        std::string what;
    };

    enum class Outcome { Sent, Abandoned };
    Outcome Forward(Document document);

    // Takes the acknowledgements at hand without waiting; when the host has
    // gone away with documents unacknowledged, sends them to the next host
    // (waiting for one to come, like Forward).
    Outcome Poll();

    // Waits until the host has acknowledged every document held; Abandoned
    // when Abandon came first (Held() tells how many were left).
    Outcome Drain();

    void Abandon();

    size_t Held() const { return held_.size(); }
    // What the oldest held document is called; empty when none is held.
    std::string OldestHeld() const { return held_.empty() ? std::string() : held_.front().document.what; }

    struct Counts {
        uint64_t sent = 0;        // documents sent, first sends only
        uint64_t replayed = 0;    // sent again after a host went away
        uint64_t handled = 0;     // acknowledged as handled or raised
        uint64_t dropped = 0;     // acknowledged as dropped by the host
    };
    const Counts& Totals() const { return counts_; }

private:
    struct Entry {
        Document document;
        uint64_t number = 0;      // the packet's number on the connection; 0: not sent on it
        bool sentBefore = false;  // went out whole on a connection that ended
    };

    // Connects when needed and sends every held document not yet sent on
    // this connection, in order; retries until done or abandoned.
    Outcome SendAll();
    // Tries once to connect; false with the reason in error.
    bool Connect(std::string& error);
    // Sends one held entry on the current connection; false when it failed.
    bool SendOne(Entry& entry, std::string& error);
    // Reads acknowledgements for up to timeoutMs; false when the connection
    // ended (it is then closed, and the held documents are to be sent again).
    bool ReadAcks(uint32_t timeoutMs);
    // Ends the connection after taking the acknowledgements still on their
    // way (until the host closes, for a few seconds at most); what is left
    // unacknowledged is to be sent again.
    void Disconnect();
    // Whether a message sent on the current connection awaits its
    // acknowledgement.
    bool HasUnacknowledged() const;
    void TakeAcks(const ChannelAck* acks, int count);
    void Release(uint32_t outcome);
    bool IsAbandoned();
    // Writes the counts, the held documents and the connection to status_.
    void Publish();

    const size_t inFlight_;
    const bool verbose_;
    const bool quiet_;
    RelayStatus* const status_;
    std::chrono::steady_clock::time_point nextProbe_{};
    std::deque<Entry> held_;
    size_t heldBytes_ = 0;
    bool acked_ = false;       // the current connection sends acknowledgements
    bool reportedOld_ = false;  // said once that the host does not acknowledge
    Counts counts_;
    // Under mutex_: the open connection (0: none) and the abandon request.
    std::mutex mutex_;
    std::condition_variable abandoned_signal_;
    ChannelHandle channel_ = 0;
    bool abandoned_ = false;
};
