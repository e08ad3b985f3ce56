// The peer side of a channel: one connection that sends framed packets.
#pragma once

#include "kespIPC.h"

#include "channel_object.h"
#include "thread_annotations.h"
#include "transport.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace kesp {

class Client final : public ChannelObject {
public:
    Client(uint32_t number, std::unique_ptr<ClientTransport> transport, bool acks = false)
        : number_(number), transport_(std::move(transport)), acks_(acks) {}

    // Sends one packet; -1 with the last error set on failure. Packets of
    // concurrent senders never interleave.
    int Send(const void* data, uint32_t length, bool isText);
    // Sends packets[0..count) as ChannelSendBatch describes: all checked
    // first, then written in chunks under one hold of the send lock.
    int SendBatch(const ChannelOutPacket* packets, uint32_t count, uint32_t* sent);
    void Close() override;
    // Packets handed over whole so far.
    uint64_t PacketsSent() const { return sent_.load(); }
    // As ChannelReadAcks.
    int ReadAcks(ChannelAck* acks, uint32_t maxAcks, uint32_t timeoutMs);

private:
    // Turns the whole records in inbox_ into runs, at most maxAcks.
    uint32_t TakeRecords(ChannelAck* acks, uint32_t maxAcks) REQUIRES(readMutex_);
    // False with the last error set once closed.
    bool SendableLocked() REQUIRES(sendMutex_);
    // Writes the pieces, setting the last error on failure.
    bool WriteLocked(const WritePiece* pieces, size_t count, size_t* written) REQUIRES(sendMutex_);
    // After a write that failed with part of a frame out: closes the
    // connection, which the server then reports as truncated.
    void CutOffLocked() REQUIRES(sendMutex_);

    const uint32_t number_;
    const std::unique_ptr<ClientTransport> transport_;
    veska::Mutex sendMutex_;
    std::atomic<bool> closed_{false};
    bool cutOff_ GUARDED_BY(sendMutex_) = false;  // CutOffLocked closed it
    std::atomic<uint64_t> sent_{0};
    // Acknowledgements: the reading side, one thread at a time.
    const bool acks_;
    veska::Mutex readMutex_;
    unsigned char inbox_[64 * 1024] GUARDED_BY(readMutex_);
    size_t inboxFill_ GUARDED_BY(readMutex_) = 0, inboxUsed_ GUARDED_BY(readMutex_) = 0;
    uint64_t ackedThrough_ GUARDED_BY(readMutex_) = 0;
    bool ended_ GUARDED_BY(readMutex_) = false;  // the server closed the connection
};

}  // namespace kesp
