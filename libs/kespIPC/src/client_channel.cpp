#include "client_channel.h"

#include "frame.h"
#include "last_error.h"

#include <chrono>
#include <cstring>
#include <string>

namespace kesp {
namespace {

// Packets per WriteAll of a batch: a header and a payload piece each, so a
// chunk fills the 1024 iovecs one sendmsg takes on Linux.
constexpr uint32_t kChunkPackets = 512;

// Why a packet cannot be sent, or "" when it can.
std::string Refusal(const void* data, uint32_t length) {
    if (length > KESP_MAX_PACKET_SIZE)
        return "packet of " + std::to_string(length) + " bytes is above the limit of " +
               std::to_string(KESP_MAX_PACKET_SIZE) + " bytes";
    // A null pointer is fine for an empty packet, which is just a header.
    if (length > 0 && !data) return "no data given for a packet of " + std::to_string(length) + " bytes";
    return std::string();
}

void PutHeader(unsigned char* header, uint32_t length, bool isText) {
    PutU32(header, length);
    PutU32(header + 4, isText ? kFlagText : 0u);
}

// Checks every packet of a batch before any goes out; false with the last
// error set.
bool BatchAcceptable(const ChannelOutPacket* packets, uint32_t count) {
    if (count > 0 && !packets) {
        SetLastError(KESP_ERROR_INVALID, "no packets given for a batch of " + std::to_string(count));
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const std::string refusal = Refusal(packets[i].data, packets[i].length);
        if (!refusal.empty()) {
            SetLastError(packets[i].length > KESP_MAX_PACKET_SIZE ? KESP_ERROR_TOO_LARGE : KESP_ERROR_INVALID,
                         "packets[" + std::to_string(i) + "]: " + refusal + "; nothing of the batch was sent");
            return false;
        }
    }
    return true;
}

// The frames of chunk[0..n) as a header and a payload piece each.
void FramePieces(const ChannelOutPacket* chunk, uint32_t n, unsigned char (*headers)[kFrameHeaderSize],
                 WritePiece* pieces) {
    for (uint32_t i = 0; i < n; ++i) {
        PutHeader(headers[i], chunk[i].length, chunk[i].isText != 0);
        pieces[2 * i] = WritePiece{headers[i], kFrameHeaderSize};
        pieces[2 * i + 1] = WritePiece{chunk[i].data, chunk[i].length};
    }
}

// How many packets of chunk[0..n) went out whole in the first *written
// bytes; *written is left with the bytes of the next one that went out.
uint32_t WholePackets(const ChannelOutPacket* chunk, uint32_t n, size_t* written) {
    uint32_t whole = 0;
    for (; whole < n && *written >= kFrameHeaderSize + chunk[whole].length; ++whole)
        *written -= kFrameHeaderSize + chunk[whole].length;
    return whole;
}

}  // namespace

int Client::Send(const void* data, uint32_t length, bool isText) {
    const std::string refusal = Refusal(data, length);
    if (!refusal.empty()) {
        if (length > KESP_MAX_PACKET_SIZE)
            SetLastError(KESP_ERROR_TOO_LARGE, refusal + "; nothing was sent");
        else
            SetLastError(KESP_ERROR_INVALID, refusal);
        return -1;
    }
    unsigned char header[kFrameHeaderSize];
    PutHeader(header, length, isText);
    const WritePiece pieces[2] = {{header, sizeof header}, {data, length}};
    veska::MutexLock lock(sendMutex_);
    if (!SendableLocked()) return -1;
    size_t written = 0;
    if (WriteLocked(pieces, 2, &written)) {
        sent_.fetch_add(1);
        return 0;
    }
    if (written > 0) CutOffLocked();
    return -1;
}

int Client::SendBatch(const ChannelOutPacket* packets, uint32_t count, uint32_t* sent) {
    if (sent) *sent = 0;
    if (!BatchAcceptable(packets, count)) return -1;
    unsigned char headers[kChunkPackets][kFrameHeaderSize];
    WritePiece pieces[2 * kChunkPackets];
    veska::MutexLock lock(sendMutex_);
    if (!SendableLocked()) return -1;
    for (uint32_t first = 0; first < count;) {
        const uint32_t n = count - first < kChunkPackets ? count - first : kChunkPackets;
        FramePieces(packets + first, n, headers, pieces);
        size_t written = 0;
        if (!WriteLocked(pieces, 2 * size_t{n}, &written)) {
            // Only packets whose last byte went out count as handed over.
            const uint32_t whole = WholePackets(packets + first, n, &written);
            if (sent) *sent = first + whole;
            sent_.fetch_add(whole);
            if (written > 0) CutOffLocked();
            return -1;
        }
        first += n;
        sent_.fetch_add(n);
        if (sent) *sent = first;
    }
    return 0;
}

bool Client::SendableLocked() {
    // closed_ is atomic because Close can run without sendMutex_; cutOff_ is plain and needs the
    // lock.
    if (!closed_.load()) return true;
    SetLastError(KESP_ERROR_CLOSED, "the connection to channel " + std::to_string(number_) + " was closed" +
                 (cutOff_ ? " after a failed send cut a packet off" : ""));
    return false;
}

bool Client::WriteLocked(const WritePiece* pieces, size_t count, size_t* written) {
    Failure error;
    if (transport_->WriteAll(pieces, count, written, &error)) return true;
    SetLastError(error.code, error.text + " (channel " + std::to_string(number_) + ")");
    return false;
}

// A write failed with part of a frame out: the server would read the next
// frame's bytes as the rest of this one. The connection is shut down, so
// that the server sees a packet cut off and later sends fail.
void Client::CutOffLocked() {
    cutOff_ = true;
    // Close takes no mutex, so calling it with sendMutex_ held cannot deadlock.
    Close();
}

uint32_t Client::TakeRecords(ChannelAck* acks, uint32_t maxAcks) {
    uint32_t n = 0;
    while (n < maxAcks && inboxFill_ - inboxUsed_ >= kAckRecordSize) {
        const unsigned char* at = inbox_ + inboxUsed_;
        uint64_t through;
        std::memcpy(&through, at + 8, 8);
        inboxUsed_ += kAckRecordSize;
        // Records are cumulative: with 10 acknowledged so far, records through 15, 15 and 20 give
        // the runs 11 to 15 and 16 to 20, and the repeated 15 is dropped without using up a slot.
        if (through <= ackedThrough_) continue;  // covers nothing new
        acks[n].first = ackedThrough_ + 1;
        acks[n].last = through;
        acks[n].outcome = GetU32(at);
        acks[n].reserved = 0;
        ackedThrough_ = through;
        ++n;
    }
    if (inboxUsed_ == inboxFill_) inboxUsed_ = inboxFill_ = 0;
    return n;
}

int Client::ReadAcks(ChannelAck* acks, uint32_t maxAcks, uint32_t timeoutMs) {
    if (!acks_) {
        SetLastError(KESP_ERROR_NO_ACKS, "the connection to channel " + std::to_string(number_) +
                                             " did not ask for acknowledgements");
        return -1;
    }
    if (maxAcks > 0 && !acks) {
        SetLastError(KESP_ERROR_INVALID, "no room given for acknowledgements");
        return -1;
    }
    veska::MutexLock lock(readMutex_);
    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutMs == KESP_WAIT_FOREVER;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    for (;;) {
        const uint32_t n = TakeRecords(acks, maxAcks);
        if (n > 0 || maxAcks == 0) return static_cast<int>(n);
        if (ended_) {
            SetLastError(KESP_ERROR_CLOSED, "the server closed the connection (channel " + std::to_string(number_) +
                                                "); packets after " + std::to_string(ackedThrough_) +
                                                " were not acknowledged");
            return -1;
        }
        if (inboxUsed_ > 0) {  // keep the part of a record at the start
            std::memmove(inbox_, inbox_ + inboxUsed_, inboxFill_ - inboxUsed_);
            inboxFill_ -= inboxUsed_;
            inboxUsed_ = 0;
        }
        int wait = -1;
        if (!forever) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = static_cast<int>(std::max<decltype(left)>(left, 0));
        }
        size_t got = 0;
        Failure error;
        switch (transport_->Read(inbox_ + inboxFill_, sizeof inbox_ - inboxFill_, wait, &got, &error)) {
        case ClientTransport::ReadResult::Data: inboxFill_ += got; break;
        case ClientTransport::ReadResult::End: ended_ = true; break;
        case ClientTransport::ReadResult::Timeout:
            SetLastError(KESP_ERROR_TIMEOUT, "no acknowledgement came from channel " + std::to_string(number_) +
                                                 " within " + std::to_string(timeoutMs) + " ms");
            return 0;
        case ClientTransport::ReadResult::Failed:
            SetLastError(error.code, error.text + " (channel " + std::to_string(number_) + ")");
            return -1;
        }
    }
}

void Client::Close() {
    // The exchange lets just one caller shut the transport down, however many threads close at
    // once. The transport object itself lives as long as the Client, so calls in progress keep a
    // valid pointer.
    if (!closed_.exchange(true)) transport_->Shutdown();
}

}  // namespace kesp
