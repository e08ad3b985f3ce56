#include "server_channel.h"

#include "frame.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kesp {
namespace {

constexpr size_t kReadBufferSize = 64 * 1024;

// A packet and its bytes live in one allocation; the bytes always end in a
// NUL so text packets can be read as C strings.
SharePacket* NewPacket(uint32_t length) {
    void* mem = std::malloc(sizeof(SharePacket) + size_t{length} + 1);
    if (!mem) return nullptr;
    auto* packet = static_cast<SharePacket*>(mem);
    std::memset(packet, 0, sizeof *packet);
    packet->length = length;
    packet->text = reinterpret_cast<char*>(packet + 1);
    packet->text[length] = '\0';
    return packet;
}

}  // namespace

// Reading state of one connected peer; touched only by the thread that
// does the reading.
struct Peer {
    enum class Stage { Hello, Header, Body };
    PeerInfo info;
    Stage stage = Stage::Hello;
    std::unique_ptr<unsigned char[]> buffer{new unsigned char[kReadBufferSize]};
    size_t begin = 0, end = 0;   // unparsed bytes in buffer
    SharePacket* partial = nullptr;  // packet whose bytes are being read
    uint32_t filled = 0;
    uint32_t packets = 0;
    bool ended = false;   // the connection is gone; parse what is left, then report
    bool failed = false;  // ...because reading failed
    bool stalled = false; // bytes left unparsed because the queue was full

    explicit Peer(const PeerInfo& i) : info(i) {}
    ~Peer() { std::free(partial); }
};

Server::Server(uint32_t number, std::unique_ptr<ServerTransport> transport)
    : number_(number), transport_(std::move(transport)) {}

Server::~Server() {
    for (auto& e : pending_) std::free(e.packet);
    for (auto& e : announcedPackets_) std::free(e.packet);
}

int Server::AnnounceLocked() {
    Event e = pending_.front();
    pending_.pop_front();
    if (e.packet) {
        announcedPackets_.push_back(e);
        return KESP_EVENT_PACKET;
    }
    announcedDisconnects_.push_back(e);
    return KESP_EVENT_DISCONNECT;
}

int Server::WaitForEvent(uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutMs == KESP_WAIT_FOREVER;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool readOnce = false;

    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (closed_) {
            if (!readingShutDown_ && !ioBusy_) {
                ioBusy_ = true;
                lock.unlock();
                ShutDownReading();
                lock.lock();
                ioBusy_ = false;
                readingShutDown_ = true;
                if (cvWaiters_) cv_.notify_all();
            }
            return KESP_EVENT_CLOSED;
        }
        if (!pending_.empty()) return AnnounceLocked();

        int remaining = -1;
        if (!forever) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                if (readOnce) return KESP_EVENT_TIMEOUT;
                remaining = 0;  // a zero time-out still looks at the sockets once
            } else {
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                remaining = static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
            }
        }

        if (ioBusy_) {
            // Another thread is reading; it wakes us when it has queued events.
            if (remaining == 0) return KESP_EVENT_TIMEOUT;
            ++cvWaiters_;
            if (forever)
                cv_.wait(lock);
            else
                cv_.wait_until(lock, deadline);
            --cvWaiters_;
            readOnce = true;
            continue;
        }

        ioBusy_ = true;
        baseEvents_ = queuedEvents_;
        baseBytes_ = queuedBytes_;
        const bool full = FullLocked();
        waitingForRoom_ = full;  // TakePacket wakes the transport once there is room
        lock.unlock();
        ReadPass(remaining, full);
        lock.lock();
        CommitLocked();
        ioBusy_ = false;
        waitingForRoom_ = false;
        readOnce = true;
        if (cvWaiters_) cv_.notify_all();
    }
}

void Server::ReadPass(int timeoutMs, bool full) {
    if (full) {
        // Read nothing: the peers' sends block in the kernel until the host
        // takes packets (which wakes this wait) or the channel closes.
        transport_->Wait(timeoutMs, false, &seen_);
        return;
    }
    if (!stalled_.empty()) {
        std::vector<PeerId> again;
        again.swap(stalled_);
        for (PeerId id : again) {
            auto it = peers_.find(id);
            if (it == peers_.end()) continue;
            it->second->stalled = false;
            Parse(*it->second);
        }
        if (!batch_.empty() || PassFull()) return;
    }
    transport_->Wait(timeoutMs, true, &seen_);
    for (const PeerInfo& info : seen_.arrived) peers_.emplace(info.id, std::make_unique<Peer>(info));
    for (PeerId id : seen_.readable) {
        if (PassFull()) break;  // level-triggered: the rest are reported again
        auto it = peers_.find(id);
        if (it != peers_.end() && !it->second->ended) ReadPeer(*it->second);
    }
}

void Server::ReadPeer(Peer& peer) {
    ReadStatus status;
    size_t got = 0;
    if (peer.stage == Peer::Stage::Body && peer.begin == peer.end &&
        peer.partial->length - peer.filled >= kReadBufferSize) {
        // Large packet: read straight into it instead of through the buffer.
        status = transport_->Read(peer.info.id, peer.partial->text + peer.filled,
                                  peer.partial->length - peer.filled, &got);
        if (status == ReadStatus::Data) peer.filled += static_cast<uint32_t>(got);
    } else {
        if (peer.begin > 0) {
            std::memmove(peer.buffer.get(), peer.buffer.get() + peer.begin, peer.end - peer.begin);
            peer.end -= peer.begin;
            peer.begin = 0;
        }
        if (peer.end == kReadBufferSize) {  // no room: parse what is there first
            Parse(peer);
            return;
        }
        status = transport_->Read(peer.info.id, peer.buffer.get() + peer.end, kReadBufferSize - peer.end, &got);
        if (status == ReadStatus::Data) peer.end += got;
    }
    if (status == ReadStatus::End || status == ReadStatus::Failed) {
        peer.ended = true;
        peer.failed = status == ReadStatus::Failed;
        transport_->ClosePeer(peer.info.id);
    }
    Parse(peer);  // may end the peer
}

void Server::Parse(Peer& peer) {
    for (;;) {
        const size_t avail = peer.end - peer.begin;
        const unsigned char* at = peer.buffer.get() + peer.begin;
        if (peer.stage == Peer::Stage::Body) {
            size_t take = std::min<size_t>(avail, peer.partial->length - peer.filled);
            std::memcpy(peer.partial->text + peer.filled, at, take);
            peer.begin += take;
            peer.filled += static_cast<uint32_t>(take);
            if (peer.filled < peer.partial->length) break;
            CompletePacket(peer);
            continue;
        }
        if (avail < kFrameHeaderSize) break;
        if (peer.stage == Peer::Stage::Hello) {
            if (GetU32(at) != kHelloMagic || GetU32(at + 4) != kProtocolVersion) {
                EndPeer(peer, KESP_DISCONNECT_MALFORMED);
                return;
            }
            peer.begin += kHelloSize;
            peer.stage = Peer::Stage::Header;
            continue;
        }
        if (PassFull()) {
            // Leave the rest in the buffer until the host has taken packets.
            if (!peer.stalled) stalled_.push_back(peer.info.id);
            peer.stalled = true;
            return;
        }
        const uint32_t length = GetU32(at);
        const uint32_t flags = GetU32(at + 4);
        if (flags & ~kKnownFlags) {
            EndPeer(peer, KESP_DISCONNECT_MALFORMED);
            return;
        }
        if (length > KESP_MAX_PACKET_SIZE) {
            EndPeer(peer, KESP_DISCONNECT_OVERSIZE);
            return;
        }
        peer.partial = NewPacket(length);
        if (!peer.partial) {
            EndPeer(peer, KESP_DISCONNECT_ERROR);
            return;
        }
        peer.partial->isText = (flags & kFlagText) ? 1u : 0u;
        peer.filled = 0;
        peer.begin += kFrameHeaderSize;
        peer.stage = Peer::Stage::Body;
    }
    if (peer.begin == peer.end) peer.begin = peer.end = 0;
    if (peer.ended) {
        bool clean = peer.begin == peer.end && peer.stage != Peer::Stage::Body;
        EndPeer(peer, peer.failed ? KESP_DISCONNECT_ERROR
                      : clean     ? KESP_DISCONNECT_CLOSED
                                  : KESP_DISCONNECT_TRUNCATED);
    }
}

void Server::CompletePacket(Peer& peer) {
    SharePacket* packet = peer.partial;
    peer.partial = nullptr;
    peer.stage = Peer::Stage::Header;
    packet->sequence = nextSequence_++;
    packet->senderPid = peer.info.pid;
    packet->senderUid = peer.info.uid;
    packet->peerId = peer.info.id;
    packet->channel = number_;
    if (peer.packets != UINT32_MAX) ++peer.packets;
    batch_.push_back(Event{nextSerial_++, packet, {}});
    ++batchEvents_;
    batchBytes_ += packet->length;
}

// Queues the peer's departure after its packets and forgets it. The Peer
// object is destroyed here: callers return right after.
void Server::EndPeer(Peer& peer, uint32_t reason) {
    Event e{nextSerial_++, nullptr, {}};
    e.record.peerId = peer.info.id;
    e.record.pid = peer.info.pid;
    e.record.uid = peer.info.uid;
    e.record.reason = reason;
    e.record.channel = number_;
    e.record.packets = peer.packets;
    batch_.push_back(e);
    ++batchEvents_;
    PeerId id = peer.info.id;
    if (!peer.ended) transport_->ClosePeer(id);
    peers_.erase(id);
}

void Server::CommitLocked() {
    for (const Event& e : batch_) {
        pending_.push_back(e);
        if (!e.packet) ++queuedDisconnects_;
    }
    batch_.clear();
    queuedEvents_ += batchEvents_;
    queuedBytes_ += batchBytes_;
    batchEvents_ = 0;
    batchBytes_ = 0;
    maxQueuedEvents_ = std::max(maxQueuedEvents_, queuedEvents_);
    maxQueuedBytes_ = std::max(maxQueuedBytes_, queuedBytes_);
    connectedPeers_ = static_cast<uint32_t>(peers_.size());
}

bool Server::ReleaseLocked(const Event& e) {
    --queuedEvents_;
    if (e.packet)
        queuedBytes_ -= e.packet->length;
    else
        --queuedDisconnects_;
    if (waitingForRoom_ && !FullLocked()) {
        waitingForRoom_ = false;
        return true;
    }
    return false;
}

int Server::TakeEvent(SharePacket** packet, DisconnectRecord* record) {
    bool wake = false;
    int code;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Announced events are older than pending ones; of the two announced
        // fronts the one with the lower serial came first.
        std::deque<Event>* from = &pending_;
        if (!announcedPackets_.empty() &&
            (announcedDisconnects_.empty() ||
             announcedPackets_.front().serial < announcedDisconnects_.front().serial))
            from = &announcedPackets_;
        else if (!announcedDisconnects_.empty())
            from = &announcedDisconnects_;
        if (from->empty()) return KESP_EVENT_TIMEOUT;
        const Event e = from->front();
        from->pop_front();
        if (e.packet) {
            *packet = e.packet;
            code = KESP_EVENT_PACKET;
        } else {
            *record = e.record;
            code = KESP_EVENT_DISCONNECT;
        }
        wake = ReleaseLocked(e);
    }
    if (wake) transport_->Wake();
    return code;
}

SharePacket* Server::TakePacket() {
    bool wake = false;
    SharePacket* packet = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (announcedPackets_.empty()) return nullptr;
        const Event e = announcedPackets_.front();
        announcedPackets_.pop_front();
        packet = e.packet;
        wake = ReleaseLocked(e);
    }
    if (wake) transport_->Wake();
    return packet;
}

bool Server::TakeDisconnect(DisconnectRecord* record) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (announcedDisconnects_.empty()) return false;
        const Event e = announcedDisconnects_.front();
        announcedDisconnects_.pop_front();
        if (record) *record = e.record;
        wake = ReleaseLocked(e);
    }
    if (wake) transport_->Wake();
    return true;
}

// Drops every connection and the listening endpoint. Run by the thread
// that owns ioBusy_, once closed_ is set.
void Server::ShutDownReading() {
    peers_.clear();
    stalled_.clear();
    transport_->CloseConnections();
}

void Server::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        if (cvWaiters_) cv_.notify_all();
    }
    transport_->Unpublish();
    transport_->Wake();
    // A thread inside a read pass shuts the reading down when its pass ends
    // (the wake makes that soon); otherwise do it here. Either way every
    // connection is closed when Close returns.
    std::unique_lock<std::mutex> lock(mutex_);
    if (readingShutDown_) return;
    if (ioBusy_) {
        ++cvWaiters_;
        cv_.wait(lock, [this] { return readingShutDown_; });
        --cvWaiters_;
        return;
    }
    ioBusy_ = true;
    lock.unlock();
    ShutDownReading();
    lock.lock();
    ioBusy_ = false;
    readingShutDown_ = true;
    if (cvWaiters_) cv_.notify_all();
}

void Server::Stats(ChannelQueueStats* stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::memset(stats, 0, sizeof *stats);
    stats->queuedPackets = queuedEvents_ - queuedDisconnects_;
    stats->queuedDisconnects = queuedDisconnects_;
    stats->queuedBytes = static_cast<uint32_t>(std::min<uint64_t>(queuedBytes_, UINT32_MAX));
    stats->maxQueuedPackets = maxQueuedEvents_;
    stats->maxQueuedBytes = static_cast<uint32_t>(std::min<uint64_t>(maxQueuedBytes_, UINT32_MAX));
    stats->connectedPeers = connectedPeers_;
}
}  // namespace kesp
