#include "channel_forwarder.h"

#include <chrono>
#include <cstdio>

#include "backoff.h"
#include "notification_mapper.h"

namespace {

// How long a connect waits for the host's answer to the hello.
constexpr uint32_t kAnswerWaitMs = 1000;
// Waits for acknowledgements in slices, so that Abandon is seen in time.
constexpr uint32_t kAckSliceMs = 200;
// How long a connection whose sends failed is still read for the
// acknowledgements on their way: a stopping host refuses new bytes at once,
// then handles what it had taken and acknowledges it before it closes
// (within its --stop-wait of 3 s and 1 s for the writes, by default).
constexpr auto kLastAcksWait = std::chrono::seconds(5);

const char* DropCause(uint32_t outcome) {
    switch (outcome) {
    case KESP_ACK_NOT_TEXT: return "not text";
    case KESP_ACK_NOT_JSON: return "not JSON";
    case KESP_ACK_TOO_DEEP: return "nested too deep for the host";
    case KESP_ACK_NO_NAME: return "no handler name";
    case KESP_ACK_NO_HANDLER: return "no handler of that name";
    case KESP_ACK_NO_MEMORY: return "the host ran out of memory";
    default: return "the host failed to handle it";
    }
}

}  // namespace

ChannelForwarder::~ChannelForwarder() {
    if (channel_ != 0) ChannelDestroy(channel_);
}

bool ChannelForwarder::IsAbandoned() {
    std::lock_guard lock(mutex_);
    return abandoned_;
}

bool ChannelForwarder::Connect(std::string& error) {
    ChannelHandle channel = ChannelConnectAcked(KESP_NOTIFY_CHANNEL, kAnswerWaitMs);
    bool acked = channel != 0;
    if (channel == 0 && ChannelLastErrorCode() == KESP_ERROR_NO_ACKS) {
        channel = ChannelConnect(KESP_NOTIFY_CHANNEL);
        if (channel != 0 && !reportedOld_) {
            std::fprintf(stderr, "kesp-relay: the host on channel %u sends no acknowledgements (an older host); "
                                 "forwarding without holding the messages until they are handled\n",
                         KESP_NOTIFY_CHANNEL);
            reportedOld_ = true;
        }
    }
    if (channel == 0) {
        error = ChannelLastError();
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        channel_ = channel;
        acked_ = acked;
        // An Abandon during the connect found no connection to close.
        if (abandoned_) ChannelClose(channel_);
    }
    Publish();
    return true;
}

void ChannelForwarder::Publish() {
    if (status_ == nullptr) return;
    status_->Update([this](RelayFigures& f) {
        f.forwarded = counts_.sent;
        f.resent = counts_.replayed;
        f.handled = counts_.handled;
        f.dropped = counts_.dropped;
        f.held = held_.size();
        f.hostReachable = channel_ != 0;
    });
}

void ChannelForwarder::Disconnect() {
    // Acknowledgements that came before the end are handed out first: what
    // they cover was handled and must not go again.
    if (channel_ != 0 && acked_) {
        const auto deadline = std::chrono::steady_clock::now() + kLastAcksWait;
        ChannelAck acks[64];
        while (HasUnacknowledged() && !IsAbandoned() && std::chrono::steady_clock::now() < deadline) {
            const int count = ChannelReadAcks(channel_, acks, 64, kAckSliceMs);
            if (count < 0) break;  // the host closed: nothing more is coming
            TakeAcks(acks, count);
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (channel_ != 0) ChannelDestroy(channel_);
        channel_ = 0;
    }
    // What went out whole on the lost connection was not handled: it goes
    // again, marked as sent before.
    for (Entry& entry : held_) {
        if (entry.number == 0) continue;
        entry.number = 0;
        if (!entry.sentBefore) NotificationMapper::MarkRedelivered(entry.document.text, entry.document.redeliveredAt);
        entry.sentBefore = true;
    }
    Publish();
}

bool ChannelForwarder::SendOne(Entry& entry, std::string& error) {
    ChannelHandle channel;
    {
        std::lock_guard lock(mutex_);
        channel = channel_;
    }
    // Unlocked, so that Abandon can close the connection under a send that
    // blocks on a full queue.
    const std::string& text = entry.document.text;
    if (ChannelSend(channel, text.data(), static_cast<uint32_t>(text.size()), 1) != 0) {
        error = ChannelLastError();
        return false;
    }
    entry.number = ChannelPacketsSent(channel);
    if (entry.sentBefore)
        ++counts_.replayed;
    else
        ++counts_.sent;
    Publish();
    return true;
}

ChannelForwarder::Outcome ChannelForwarder::SendAll() {
    Backoff backoff(std::chrono::milliseconds(50), std::chrono::milliseconds(2000));
    bool failing = false;
    for (;;) {
        if (IsAbandoned()) return Outcome::Abandoned;
        std::string error;
        bool ok = channel_ != 0 || Connect(error);
        if (ok) {
            size_t resent = 0;
            for (Entry& entry : held_) {
                if (entry.number != 0) continue;
                if (!SendOne(entry, error)) {
                    ok = false;
                    break;
                }
                resent += entry.sentBefore ? 1 : 0;
            }
            if (ok) {
                if (!acked_)
                    while (!held_.empty()) Release(KESP_ACK_HANDLED);
                if ((failing || resent > 0) && !quiet_)
                    std::fprintf(stderr, "kesp-relay: the host is reachable again; %zu message(s) sent again\n",
                                 resent);
                return Outcome::Sent;
            }
            Disconnect();
        }
        std::unique_lock lock(mutex_);
        if (!failing && !abandoned_) {
            std::fprintf(stderr, "kesp-relay: cannot reach the host on channel %u (%s); holding %s and %zu more, "
                                 "retrying\n",
                         KESP_NOTIFY_CHANNEL, error.c_str(),
                         held_.empty() ? "nothing" : held_.back().document.what.c_str(),
                         held_.empty() ? 0 : held_.size() - 1);
            failing = true;
        }
        abandoned_signal_.wait_for(lock, backoff.Next(), [this] { return abandoned_; });
    }
}

void ChannelForwarder::Release(uint32_t outcome) {
    const Entry& entry = held_.front();
    if (outcome == KESP_ACK_HANDLED || outcome == KESP_ACK_RAISED) {
        ++counts_.handled;
    } else {
        ++counts_.dropped;
        if (counts_.dropped == 1 || verbose_)
            std::fprintf(stderr, "kesp-relay: the host dropped %s: %s (%llu dropped so far)\n",
                         entry.document.what.c_str(), DropCause(outcome),
                         static_cast<unsigned long long>(counts_.dropped));
    }
    heldBytes_ -= entry.document.text.size();
    held_.pop_front();
    Publish();
}

bool ChannelForwarder::ReadAcks(uint32_t timeoutMs) {
    ChannelHandle channel;
    {
        std::lock_guard lock(mutex_);
        channel = channel_;
    }
    if (channel == 0) return false;
    ChannelAck acks[64];
    const int count = ChannelReadAcks(channel, acks, 64, timeoutMs);
    if (count < 0) {
        Disconnect();
        return false;
    }
    TakeAcks(acks, count);
    return true;
}

bool ChannelForwarder::HasUnacknowledged() const {
    // Entries go out in order, so those sent on this connection lead.
    return !held_.empty() && held_.front().number != 0;
}

void ChannelForwarder::TakeAcks(const ChannelAck* acks, int count) {
    for (int i = 0; i < count; ++i)
        while (!held_.empty() && held_.front().number != 0 && held_.front().number <= acks[i].last)
            Release(acks[i].outcome);
}

ChannelForwarder::Outcome ChannelForwarder::Forward(Document document) {
    heldBytes_ += document.text.size();
    held_.push_back({std::move(document), 0, false});
    Publish();
    if (SendAll() == Outcome::Abandoned) return Outcome::Abandoned;
    // Room for the next one before taking more from the broker.
    while (acked_ && (held_.size() >= inFlight_ || heldBytes_ >= kMaxHeldBytes)) {
        if (IsAbandoned()) return Outcome::Abandoned;
        if (!ReadAcks(kAckSliceMs) && SendAll() == Outcome::Abandoned) return Outcome::Abandoned;
    }
    return Outcome::Sent;
}

ChannelForwarder::Outcome ChannelForwarder::Poll() {
    if (held_.empty()) {
        if (channel_ != 0 && acked_) ReadAcks(0);  // notices a host gone while idle
        if (channel_ == 0 && status_ != nullptr && std::chrono::steady_clock::now() >= nextProbe_) {
            nextProbe_ = std::chrono::steady_clock::now() + kProbeInterval;
            std::string error;
            Connect(error);
        }
        return Outcome::Sent;
    }
    if (channel_ != 0 && (!acked_ || ReadAcks(0))) return Outcome::Sent;
    return SendAll();
}

ChannelForwarder::Outcome ChannelForwarder::Drain() {
    while (!held_.empty()) {
        if (IsAbandoned()) return Outcome::Abandoned;
        if (channel_ == 0 || !ReadAcks(kAckSliceMs)) {
            if (SendAll() == Outcome::Abandoned) return Outcome::Abandoned;
        }
    }
    return Outcome::Sent;
}

void ChannelForwarder::Abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    if (channel_ != 0) ChannelClose(channel_);
    abandoned_signal_.notify_all();
}
