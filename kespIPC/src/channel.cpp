// Channel handles, the receive queue and the framing; the public C API.
//
// There is no background thread. The thread inside ChannelWaitForEvent reads
// the sockets through the transport, cuts the bytes into packets and appends
// them, with peer departures, to one queue of events in arrival order. Each
// return of the wait announces the oldest event; ChannelGetRecvPacket and
// ChannelGetDisconnect take announced events on any thread.
#include "kespIPC.h"

#include "frame.h"
#include "last_error.h"
#include "transport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace kesp {

namespace {
// One text for each thread, so a failure on one thread cannot replace the message another is about
// to read.
thread_local std::string t_lastError;
}

void SetLastError(std::string text) { t_lastError = std::move(text); }
void ClearLastError() { t_lastError.clear(); }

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

// Common base that lets one handle table hold both ends of a channel; FindAs tells them apart by a
// dynamic cast.
struct ChannelObject {
    virtual ~ChannelObject() = default;
    virtual void Close() = 0;
};

// One queued event: a packet, or a peer's departure when packet is null.
struct Event {
    // Owned by the queue that holds the event. Event has no destructor, so code that drops one
    // must free the packet itself.
    SharePacket* packet;
    DisconnectRecord record;
};

// Reading state of one connected peer; touched only by the thread that
// does the reading.
struct Peer {
    // Hello is passed once; after it the peer alternates between Header and Body.
    enum class Stage { Hello, Header, Body };
    PeerInfo info;
    Stage stage = Stage::Hello;
    std::unique_ptr<unsigned char[]> buffer{new unsigned char[kReadBufferSize]};
    // begin <= end <= kReadBufferSize holds throughout; Parse advances begin and ReadPeer advances
    // end.
    size_t begin = 0, end = 0;   // unparsed bytes in buffer
    // Set exactly while the stage is Body. The peer owns it until CompletePacket hands it on, so a
    // connection lost midway frees it in the destructor.
    SharePacket* partial = nullptr;  // packet whose bytes are being read
    uint32_t filled = 0;
    uint32_t packets = 0;
    bool ended = false;   // the connection is gone; parse what is left, then report
    bool failed = false;  // ...because reading failed
    bool stalled = false; // bytes left unparsed because the queue was full

    explicit Peer(const PeerInfo& i) : info(i) {}
    ~Peer() { std::free(partial); }
};

// The receiving end. mutex_ guards the queues, counts and flags; the reading-side members have no
// lock and belong to the one thread that has set ioBusy_. That thread collects events in batch_
// while unlocked, and CommitLocked moves them into pending_ under the mutex. An event then goes
// from pending_ to an announced list and from there to the caller.
class Server final : public ChannelObject {
public:
    Server(uint32_t number, std::unique_ptr<ServerTransport> transport)
        : number_(number), transport_(std::move(transport)) {}

    // Frees only what was never taken. A packet already handed out belongs to its taker and
    // outlives the channel.
    ~Server() override {
        for (auto& e : pending_) std::free(e.packet);
        for (auto* p : announcedPackets_) std::free(p);
    }

    int WaitForEvent(uint32_t timeoutMs);
    SharePacket* TakePacket();
    bool TakeDisconnect(DisconnectRecord* record);
    void Close() override;
    void Stats(ChannelQueueStats* stats);

private:
    // Tested before a packet is taken in, not after, so the byte total can pass its limit by part
    // of one packet.
    bool FullLocked() const {
        return queuedPackets_ >= KESP_QUEUE_MAX_PACKETS || queuedBytes_ >= KESP_QUEUE_MAX_BYTES;
    }
    int AnnounceLocked();

    // Reading side: run only by the thread that owns ioBusy_, without mutex_.
    void ReadPass(int timeoutMs, bool full);
    // The same limits without the mutex: the counts copied when the pass began plus what this pass
    // has added. Packets taken meanwhile only lower the real total, so at worst reading stops a
    // little early.
    bool PassFull() const {
        return basePackets_ + batchPackets_ >= KESP_QUEUE_MAX_PACKETS ||
               baseBytes_ + batchBytes_ >= KESP_QUEUE_MAX_BYTES;
    }
    void ReadPeer(Peer& peer);
    void Parse(Peer& peer);
    void CompletePacket(Peer& peer);
    void EndPeer(Peer& peer, uint32_t reason);
    void CommitLocked();

    const uint32_t number_;
    const std::unique_ptr<ServerTransport> transport_;

    std::mutex mutex_;
    std::condition_variable cv_;  // for a second thread waiting while one reads
    int cvWaiters_ = 0;
    bool closed_ = false;
    // Claimed and released under mutex_, held across the unlocked read; at most one thread reads
    // at a time.
    bool ioBusy_ = false;
    bool waitingForRoom_ = false;
    std::deque<Event> pending_;  // not yet announced
    std::deque<SharePacket*> announcedPackets_;
    // Departures count toward neither queue limit; only packets do.
    std::deque<DisconnectRecord> announcedDisconnects_;
    uint32_t queuedPackets_ = 0;  // pending + announced packets not yet taken
    uint64_t queuedBytes_ = 0;
    uint32_t maxQueuedPackets_ = 0;
    uint64_t maxQueuedBytes_ = 0;
    uint32_t connectedPeers_ = 0;

    // Reading side.
    std::unordered_map<PeerId, std::unique_ptr<Peer>> peers_;
    // Peers whose next packets already sit in our buffer. The transport cannot report those bytes
    // as readable, so ReadPass has to come back to them from this list.
    std::vector<PeerId> stalled_;
    WaitResult seen_;
    std::vector<Event> batch_;
    uint32_t basePackets_ = 0, batchPackets_ = 0;
    uint64_t baseBytes_ = 0, batchBytes_ = 0;
    // Numbers packets across all peers of the channel in the order they were completed, starting
    // at 1.
    uint64_t nextSequence_ = 1;
};

// Needs a non-empty pending_. The result tells the caller which of the two take functions will
// find the event. The counts stay as they are, because an announced packet still occupies the
// queue.
int Server::AnnounceLocked() {
    Event e = pending_.front();
    pending_.pop_front();
    if (e.packet) {
        announcedPackets_.push_back(e.packet);
        return KESP_EVENT_PACKET;
    }
    announcedDisconnects_.push_back(e.record);
    return KESP_EVENT_DISCONNECT;
}

// Each round checks for a close, then for a queued event, and otherwise either waits for the
// thread that is reading or becomes the reader itself. A close comes first: events still pending
// then are no longer announced, while those announced earlier can still be taken.
int Server::WaitForEvent(uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutMs == KESP_WAIT_FOREVER;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool readOnce = false;

    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (closed_) return KESP_EVENT_CLOSED;
        if (!pending_.empty()) return AnnounceLocked();

        int remaining = -1;
        if (!forever) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                if (readOnce) return KESP_EVENT_TIMEOUT;
                remaining = 0;  // a zero time-out still looks at the sockets once
            } else {
                // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the
                // deadline. A wait longer than INT_MAX ms is capped, and the next round goes on
                // with the rest.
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
            // Waiting for the reader counts as a look at the sockets, so an expired deadline now
            // ends the call.
            readOnce = true;
            continue;
        }

        // Claim the reading side and copy the counts for PassFull before unlocking. The mutex is
        // released during the read so that other threads can take packets or close the channel
        // meanwhile.
        ioBusy_ = true;
        basePackets_ = queuedPackets_;
        baseBytes_ = queuedBytes_;
        const bool full = FullLocked();
        waitingForRoom_ = full;  // TakePacket wakes the transport once there is room
        lock.unlock();
        ReadPass(remaining, full);
        lock.lock();
        // Commit before ioBusy_ is cleared: a woken waiter then finds either queued events or a
        // free reading side, which it takes over.
        CommitLocked();
        ioBusy_ = false;
        waitingForRoom_ = false;
        readOnce = true;
        if (cvWaiters_) cv_.notify_all();
    }
}

// One round of reading, with results left in batch_. A full queue means waiting only; otherwise
// stalled peers are parsed first, and new bytes are read after that.
void Server::ReadPass(int timeoutMs, bool full) {
    if (full) {
        // Read nothing: the peers' sends block in the kernel until the host
        // takes packets (which wakes this wait) or the channel closes.
        transport_->Wait(timeoutMs, false, &seen_);
        return;
    }
    if (!stalled_.empty()) {
        std::vector<PeerId> again;
        // Parse may put a peer back on stalled_ when the queue fills again, so the loop walks a
        // separate list.
        again.swap(stalled_);
        for (PeerId id : again) {
            auto it = peers_.find(id);
            if (it == peers_.end()) continue;
            it->second->stalled = false;
            Parse(*it->second);
        }
        // Return at once with the events in hand; going on to Wait could hold them back for the
        // whole time-out.
        if (!batch_.empty() || PassFull()) return;
    }
    transport_->Wait(timeoutMs, true, &seen_);
    // Arrivals are entered first, so a peer that is new and readable in the same wait is found
    // below.
    for (const PeerInfo& info : seen_.arrived) peers_.emplace(info.id, std::make_unique<Peer>(info));
    for (PeerId id : seen_.readable) {
        if (PassFull()) break;  // level-triggered: the rest are reported again
        auto it = peers_.find(id);
        // An ended peer can remain here with unparsed bytes, but its connection has been closed
        // and must not be read.
        if (it != peers_.end() && !it->second->ended) ReadPeer(*it->second);
    }
}

// Does at most one read, so a busy peer cannot keep the others waiting, then parses what came.
void Server::ReadPeer(Peer& peer) {
    ReadStatus status;
    size_t got = 0;
    // The buffer must be empty, since bytes in it come before those still in the socket. Of a
    // 200,000-byte packet with 60,000 filled, 140,000 are missing and are read directly; once
    // fewer than 65,536 are missing, the buffer is used again and can also pick up the next
    // header.
    if (peer.stage == Peer::Stage::Body && peer.begin == peer.end &&
        peer.partial->length - peer.filled >= kReadBufferSize) {
        // Large packet: read straight into it instead of through the buffer.
        status = transport_->Read(peer.info.id, peer.partial->text + peer.filled,
                                  peer.partial->length - peer.filled, &got);
        if (status == ReadStatus::Data) peer.filled += static_cast<uint32_t>(got);
    } else {
        // Moves the unparsed bytes to the front so that the free space is one run at the end.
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
        // The peer object stays until its buffered bytes are parsed. The flag also keeps EndPeer
        // from closing the connection a second time.
        peer.ended = true;
        peer.failed = status == ReadStatus::Failed;
        transport_->ClosePeer(peer.info.id);
    }
    Parse(peer);  // may end the peer
}

// Works through the buffer until the bytes run out, the queue is full or the peer ends. EndPeer
// destroys the peer, so each call to it is followed by leaving this function.
void Server::Parse(Peer& peer) {
    for (;;) {
        const size_t avail = peer.end - peer.begin;
        const unsigned char* at = peer.buffer.get() + peer.begin;
        if (peer.stage == Peer::Stage::Body) {
            // Body is handled before the test for a whole header because it may need no bytes: for
            // a packet of length 0, take is 0, filled is not below length, and the packet
            // completes at once.
            size_t take = std::min<size_t>(avail, peer.partial->length - peer.filled);
            std::memcpy(peer.partial->text + peer.filled, at, take);
            peer.begin += take;
            peer.filled += static_cast<uint32_t>(take);
            if (peer.filled < peer.partial->length) break;
            CompletePacket(peer);
            continue;
        }
        // One test serves both the hello and the frame header, so it relies on kHelloSize not
        // being above kFrameHeaderSize.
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
        // Tested before the header is consumed, so parsing later resumes at this same header. The
        // departure of an ended peer also waits here, which keeps it behind its last packets.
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
        // Checked before NewPacket, so an oversized length never leads to an allocation.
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
        // Leftover bytes or an unfinished body mean the stream was cut: a header announcing 10
        // bytes followed by only 4 gives TRUNCATED. A peer that leaves between packets, or before
        // sending anything, gives CLOSED.
        bool clean = peer.begin == peer.end && peer.stage != Peer::Stage::Body;
        EndPeer(peer, peer.failed ? KESP_DISCONNECT_ERROR
                      : clean     ? KESP_DISCONNECT_CLOSED
                                  : KESP_DISCONNECT_TRUNCATED);
    }
}

// Passes ownership from the peer to batch_. The sender's ids come from the transport's PeerInfo,
// not from the packet's bytes.
void Server::CompletePacket(Peer& peer) {
    SharePacket* packet = peer.partial;
    peer.partial = nullptr;
    peer.stage = Peer::Stage::Header;
    packet->sequence = nextSequence_++;
    packet->senderPid = peer.info.pid;
    packet->senderUid = peer.info.uid;
    packet->peerId = peer.info.id;
    packet->channel = number_;
    // Stops at the maximum instead of wrapping to 0.
    if (peer.packets != UINT32_MAX) ++peer.packets;
    batch_.push_back(Event{packet, {}});
    ++batchPackets_;
    batchBytes_ += packet->length;
}

// Queues the peer's departure after its packets and forgets it. The Peer
// object is destroyed here: callers return right after.
void Server::EndPeer(Peer& peer, uint32_t reason) {
    Event e{nullptr, {}};
    e.record.peerId = peer.info.id;
    e.record.pid = peer.info.pid;
    e.record.uid = peer.info.uid;
    e.record.reason = reason;
    e.record.channel = number_;
    e.record.packets = peer.packets;
    batch_.push_back(e);
    // Copied first, because erase destroys the object that peer refers to.
    PeerId id = peer.info.id;
    if (!peer.ended) transport_->ClosePeer(id);
    peers_.erase(id);
}

// Appends the batch in order, so a peer's packets stay ahead of its departure, and adds their
// counts in the same locked step. The size of peers_ is copied here because Stats may run on
// another thread, which must not touch peers_.
void Server::CommitLocked() {
    for (const Event& e : batch_) pending_.push_back(e);
    batch_.clear();
    queuedPackets_ += batchPackets_;
    queuedBytes_ += batchBytes_;
    batchPackets_ = 0;
    batchBytes_ = 0;
    maxQueuedPackets_ = std::max(maxQueuedPackets_, queuedPackets_);
    maxQueuedBytes_ = std::max(maxQueuedBytes_, queuedBytes_);
    connectedPeers_ = static_cast<uint32_t>(peers_.size());
}

// Gives out announced packets only: the result is null while events are merely pending. The caller
// owns the packet and frees it with DestroySharePacket.
SharePacket* Server::TakePacket() {
    bool wake = false;
    SharePacket* packet = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (announcedPackets_.empty()) return nullptr;
        packet = announcedPackets_.front();
        announcedPackets_.pop_front();
        --queuedPackets_;
        queuedBytes_ -= packet->length;
        // Clearing the flag makes this one wake for each full wait, however many packets are taken
        // before the reader returns.
        if (waitingForRoom_ && !FullLocked()) {
            waitingForRoom_ = false;
            wake = true;
        }
    }
    // Done after unlocking, so the woken reader does not run straight into the held mutex.
    if (wake) transport_->Wake();
    return packet;
}

bool Server::TakeDisconnect(DisconnectRecord* record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (announcedDisconnects_.empty()) return false;
    // A null record discards the departure.
    if (record) *record = announcedDisconnects_.front();
    announcedDisconnects_.pop_front();
    return true;
}

// Sets closed_ before waking anyone, so each woken wait sees it. Waiters on cv_ are notified, the
// reader is woken through the transport, and a second call does nothing.
void Server::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        if (cvWaiters_) cv_.notify_all();
    }
    transport_->Wake();
    transport_->Unpublish();
}

void Server::Stats(ChannelQueueStats* stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::memset(stats, 0, sizeof *stats);
    stats->queuedPackets = queuedPackets_;
    // The totals are 64-bit and the fields 32-bit, so a larger value is reported as UINT32_MAX.
    stats->queuedBytes = static_cast<uint32_t>(std::min<uint64_t>(queuedBytes_, UINT32_MAX));
    stats->maxQueuedPackets = maxQueuedPackets_;
    stats->maxQueuedBytes = static_cast<uint32_t>(std::min<uint64_t>(maxQueuedBytes_, UINT32_MAX));
    stats->connectedPeers = connectedPeers_;
}

// The sending end. sendMutex_ lets one packet out at a time; Close does not take it, so it is not
// held up by a Send that is still writing.
class Client final : public ChannelObject {
public:
    Client(uint32_t number, std::unique_ptr<ClientTransport> transport)
        : number_(number), transport_(std::move(transport)) {}

    int Send(const void* data, uint32_t length, bool isText) {
        // Both argument checks come before any byte is written, so a refused packet leaves the
        // stream at a packet boundary. Null data is accepted when the length is 0.
        if (length > KESP_MAX_PACKET_SIZE) {
            SetLastError("packet of " + std::to_string(length) + " bytes is above the limit of " +
                         std::to_string(KESP_MAX_PACKET_SIZE) + " bytes; nothing was sent");
            return -1;
        }
        if (length > 0 && !data) {
            SetLastError("no data given for a packet of " + std::to_string(length) + " bytes");
            return -1;
        }
        unsigned char header[kFrameHeaderSize];
        PutU32(header, length);
        PutU32(header + 4, isText ? kFlagText : 0u);
        // Held over header and body together, since bytes of two packets mixed on the stream would
        // break the receiver's framing. closed_ is read after locking because the channel may
        // close during the wait for the lock.
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (closed_.load()) {
            SetLastError("the connection to channel " + std::to_string(number_) + " was closed");
            return -1;
        }
        std::string error;
        if (!transport_->WriteAll(header, sizeof header, data, length, &error)) {
            SetLastError(error + " (channel " + std::to_string(number_) + ")");
            return -1;
        }
        return 0;
    }

    void Close() override {
        if (!closed_.exchange(true)) transport_->Shutdown();
    }

private:
    const uint32_t number_;
    const std::unique_ptr<ClientTransport> transport_;
    std::mutex sendMutex_;
    std::atomic<bool> closed_{false};
};

// Handles are (generation << 16) | (slot index + 1); a slot's generation
// changes when it is freed, so an old handle never reaches a new object.
class HandleTable {
public:
    // The first object gets 0x00010001 (generation 1, slot 0); once that is removed, the next one
    // in the slot gets 0x00020001. The index part has 16 bits, so at 65,535 slots with none free
    // the result is 0, which is no valid handle.
    ChannelHandle Add(std::shared_ptr<ChannelObject> object) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t index;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            if (slots_.size() >= 0xFFFF) return 0;
            index = slots_.size();
            slots_.push_back(Slot{});
        }
        slots_[index].object = std::move(object);
        return (uint32_t{slots_[index].generation} << 16) | static_cast<uint32_t>(index + 1);
    }

    // Returns a shared reference, so the object lives through the caller's use even if another
    // thread removes the handle meanwhile.
    std::shared_ptr<ChannelObject> Find(ChannelHandle handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot* slot = SlotOf(handle);
        return slot ? slot->object : nullptr;
    }

    // Hands the object back instead of closing it here, so Close runs without the table's lock.
    std::shared_ptr<ChannelObject> Remove(ChannelHandle handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot* slot = SlotOf(handle);
        if (!slot) return nullptr;
        std::shared_ptr<ChannelObject> object = std::move(slot->object);
        slot->object.reset();
        // Wraps from 0xFFFF to 1, leaving out 0.
        slot->generation = static_cast<uint16_t>(slot->generation == 0xFFFF ? 1 : slot->generation + 1);
        free_.push_back((handle & 0xFFFF) - 1);
        return object;
    }

private:
    struct Slot {
        uint16_t generation = 1;
        std::shared_ptr<ChannelObject> object;
    };
    // The caller holds mutex_, and the pointer is good only that long, as Add may move the slots.
    Slot* SlotOf(ChannelHandle handle) {
        uint32_t index = handle & 0xFFFF;
        if (index == 0 || index > slots_.size()) return nullptr;
        Slot& slot = slots_[index - 1];
        if (!slot.object || slot.generation != (handle >> 16)) return nullptr;
        return &slot;
    }

    std::mutex mutex_;
    std::vector<Slot> slots_;
    std::vector<size_t> free_;
};

// Never destroyed: a host may close its channel from an exit handler that
// runs after this library's static destructors.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

template <typename T>
std::shared_ptr<T> FindAs(ChannelHandle handle) {
    // A zero, stale or wrong-kind handle gives null alike.
    if (handle == 0) return nullptr;
    return std::dynamic_pointer_cast<T>(Table().Find(handle));
}

}  // namespace
}  // namespace kesp

using kesp::Client;
using kesp::Server;
using kesp::SetLastError;

extern "C" {

ChannelHandle ChannelCreate(uint32_t number) {
    // C callers cannot handle exceptions, so they are caught here and turned into a result, as in
    // the functions below.
    try {
        std::string error;
        auto transport = kesp::ServerTransport::Open(number, &error);
        if (!transport) {
            SetLastError(error);
            return 0;
        }
        ChannelHandle h = kesp::Table().Add(std::make_shared<Server>(number, std::move(transport)));
        if (h == 0) SetLastError("too many open channels");
        return h;
    } catch (const std::exception& e) {
        SetLastError(std::string("cannot create channel: ") + e.what());
        return 0;
    }
}

int ChannelWaitForEvent(ChannelHandle handle, uint32_t timeoutMs) {
    try {
        auto server = kesp::FindAs<Server>(handle);
        // Returns without setting an error text, unlike the exception path below.
        if (!server) return KESP_EVENT_INVALID;
        return server->WaitForEvent(timeoutMs);
    } catch (const std::exception& e) {
        SetLastError(std::string("wait failed: ") + e.what());
        return KESP_EVENT_INVALID;
    }
}

SharePacket* ChannelGetRecvPacket(ChannelHandle handle) {
    try {
        auto server = kesp::FindAs<Server>(handle);
        return server ? server->TakePacket() : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Pairs with the malloc in NewPacket; null is accepted.
void DestroySharePacket(SharePacket* packet) { std::free(packet); }

bool ChannelGetDisconnect(ChannelHandle handle, DisconnectRecord* record) {
    try {
        auto server = kesp::FindAs<Server>(handle);
        return server && server->TakeDisconnect(record);
    } catch (const std::exception&) {
        return false;
    }
}

// Leaves the handle valid, so packets already announced can still be taken; ChannelDestroy retires
// it.
void ChannelClose(ChannelHandle handle) {
    try {
        if (handle == 0) return;
        if (auto object = kesp::Table().Find(handle)) object->Close();
    } catch (const std::exception&) {
    }
}

// Removes the handle first, so new calls fail, then closes the object to wake threads still
// waiting in it.
void ChannelDestroy(ChannelHandle handle) {
    try {
        if (handle == 0) return;
        // The object itself goes when the last call still using it returns.
        if (auto object = kesp::Table().Remove(handle)) object->Close();
    } catch (const std::exception&) {
    }
}

bool ChannelGetQueueStats(ChannelHandle handle, ChannelQueueStats* stats) {
    try {
        auto server = kesp::FindAs<Server>(handle);
        if (!server || !stats) return false;
        server->Stats(stats);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

ChannelHandle ChannelConnect(uint32_t number) {
    try {
        std::string error;
        auto transport = kesp::ClientTransport::Connect(number, &error);
        if (!transport) {
            SetLastError(error);
            return 0;
        }
        ChannelHandle h = kesp::Table().Add(std::make_shared<Client>(number, std::move(transport)));
        if (h == 0) SetLastError("too many open channels");
        return h;
    } catch (const std::exception& e) {
        SetLastError(std::string("cannot connect: ") + e.what());
        return 0;
    }
}

int ChannelSend(ChannelHandle handle, const void* data, uint32_t length, int isText) {
    try {
        auto client = kesp::FindAs<Client>(handle);
        if (!client) {
            SetLastError("not a connected channel handle");
            return -1;
        }
        return client->Send(data, length, isText != 0);
    } catch (const std::exception& e) {
        SetLastError(std::string("send failed: ") + e.what());
        return -1;
    }
}

int ChannelSendText(ChannelHandle handle, const char* text) {
    if (!text) {
        SetLastError("no text given");
        return -1;
    }
    size_t length = std::strlen(text);
    // Compared as size_t before the cast to 32 bits, which would turn 4,294,967,297 into 1. The
    // terminating NUL is not sent; NewPacket adds one on the receiving side.
    if (length > KESP_MAX_PACKET_SIZE) {
        SetLastError("packet of " + std::to_string(length) + " bytes is above the limit of " +
                     std::to_string(KESP_MAX_PACKET_SIZE) + " bytes; nothing was sent");
        return -1;
    }
    return ChannelSend(handle, text, static_cast<uint32_t>(length), 1);
}

// Points into the calling thread's own string, so it holds only until that thread's error text
// next changes.
const char* ChannelLastError(void) { return kesp::t_lastError.c_str(); }

}  // extern "C"
