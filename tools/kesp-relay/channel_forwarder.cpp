#include "channel_forwarder.h"

#include <cstdio>

#include "backoff.h"

ChannelForwarder::~ChannelForwarder() {
    if (channel_ != 0) ChannelDestroy(channel_);
}

ChannelForwarder::Outcome ChannelForwarder::Forward(const std::string& document, const std::string& what) {
    Backoff backoff(std::chrono::milliseconds(50), std::chrono::milliseconds(2000));
    bool failing = false;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (abandoned_) return Outcome::Abandoned;
        std::string error;
        if (channel_ == 0) {
            channel_ = ChannelConnect(KESP_NOTIFY_CHANNEL);
            if (channel_ == 0) error = ChannelLastError();
        }
        if (channel_ != 0) {
            const ChannelHandle channel = channel_;
            // Unlocked, so that Abandon can close the connection under a
            // send that blocks on a full queue.
            lock.unlock();
            const int sent = ChannelSend(channel, document.data(), static_cast<uint32_t>(document.size()), 1);
            if (sent != 0) error = ChannelLastError();
            lock.lock();
            if (sent == 0) {
                if (failing) std::fprintf(stderr, "kesp-relay: the host is reachable again; %s delivered\n", what.c_str());
                return Outcome::Sent;
            }
            ChannelDestroy(channel_);
            channel_ = 0;
        }
        if (!failing && !abandoned_) {
            std::fprintf(stderr, "kesp-relay: cannot reach the host on channel %u (%s); holding %s and retrying\n",
                         KESP_NOTIFY_CHANNEL, error.c_str(), what.c_str());
            failing = true;
        }
        abandoned_signal_.wait_for(lock, backoff.Next(), [this] { return abandoned_; });
    }
}

void ChannelForwarder::Abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    if (channel_ != 0) ChannelClose(channel_);
    abandoned_signal_.notify_all();
}
