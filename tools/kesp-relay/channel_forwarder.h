// Sends notification documents to the host on channel 33, holding each one
// until it is sent.
//
// The forwarder keeps one peer connection to the channel and opens a new one
// when the host is gone (the send fails) or was never there. Forward returns
// only when the document was handed to the channel or the forwarder was
// abandoned: while the host is unreachable it retries with a growing pause
// (50 ms doubling up to 2 s); while the host's queue is full the send itself
// blocks. The first failure of a run of failures is reported on standard
// error, and so is the recovery.
//
// Threads: Forward runs on one thread at a time. Abandon may be called from
// any other thread, at any time: it ends a Forward in progress, including a
// send blocked on a full queue (by closing the peer connection), and makes
// every later Forward give up at once.
#pragma once

#include <kespIPC.h>

#include <condition_variable>
#include <mutex>
#include <string>

class ChannelForwarder {
public:
    ChannelForwarder() = default;
    ~ChannelForwarder();
    ChannelForwarder(const ChannelForwarder&) = delete;
    ChannelForwarder& operator=(const ChannelForwarder&) = delete;

    enum class Outcome { Sent, Abandoned };
    // what names the document in messages (for example its topic).
    Outcome Forward(const std::string& document, const std::string& what);

    void Abandon();

private:
    // Under mutex_: the open connection (0: none) and the abandon request.
    std::mutex mutex_;
    std::condition_variable abandoned_signal_;
    ChannelHandle channel_ = 0;
    bool abandoned_ = false;
};
