// The server side of a channel.
//
// Reading. There is no background thread: the thread inside WaitForEvent
// runs read passes. A pass asks the transport for new peers and for peers
// that became readable, appends those to the ready ring, and then gives
// each peer in the ring one turn, in ring order: one read of at most
// kChunk bytes, or the parsing of bytes it had to leave unparsed earlier.
// A peer whose read filled the whole request goes back to the end of the
// ring; one whose read came up short has been drained and waits for the
// transport to report it again. So a flooding peer gets one read per pass
// like every other, and a lone packet from another peer is queued after at
// most one read's worth of the flood per peer ahead of it in the ring.
//
// Framing. A peer's bytes are parsed as they arrive: the 8-byte hello, then
// 8-byte frame headers (gathered in Peer::head, so a header may be split
// across reads) and bodies. A body is written into its packet, whose
// memory grows as bytes arrive (doubling, never past the announced length),
// never allocated whole from the length a peer announced. Reads for a
// header go into one scratch buffer shared by all peers, and reads for a
// body go straight into the packet, so an idle peer costs its Peer record
// and no buffer.
//
// Bounds and invariants.
//  - Events: queued events (packets and disconnect records, taken or not
//    yet) never exceed KESP_QUEUE_MAX_PACKETS. A turn starts only with a
//    free event slot, and parsing stops at the slot limit: the rest of the
//    bytes already read is kept in Peer::leftover (charged to the byte
//    bound) and the peer is marked stalled at the front of the ring, to be
//    parsed first once there is room.
//  - Bytes: the bytes counted against the bound (BoundBytes: queued packet
//    bytes plus heldBytes_, the memory of unfinished packets and leftovers,
//    less the reserve's) stay within KESP_QUEUE_MAX_BYTES, plus one packet:
//    a read into the scratch buffer asks for at most the room left, and a
//    packet grows into the room left, with one exception that keeps every
//    sender going when unfinished packets fill the bound: once the bound is
//    full, any unfinished packet may grow past it while everything but its
//    own memory is within the bound (MayGrowPastRoom). A growth allowed with
//    T - own <= bound leaves T <= bound + own' <= bound +
//    KESP_MAX_PACKET_SIZE, and the last packet that grew so may grow on, so
//    the channel stays live; a slow packet does not keep the others from
//    passing the same test. Reading into memory a packet already holds
//    needs no room.
//  - Reserve: KESP_QUEUE_RESERVE_BYTES apart from the bound, so that new
//    peers and small notes get through a full bound. While the bound leaves
//    no room a peer between packets reads only its next header (or hello),
//    which takes no memory, so it cannot pull in the start of a big packet;
//    a packet of at most kSmallPacket bytes that finds no room then takes
//    its whole length from the reserve (Peer::reserve, reserveHeld_), as
//    long as at most half the event slots are taken, and its bytes count
//    against the reserve until the host takes them (Event::reserve,
//    queuedReserve_). So all bytes together stay within
//    KESP_QUEUE_MAX_BYTES + KESP_MAX_PACKET_SIZE + KESP_QUEUE_RESERVE_BYTES
//    (checked at each commit). The stall cut covers peers that stop in the
//    middle of a packet while unfinished packets hold the bound or the
//    reserve.
//  - Each peer's events are queued in the order it sent them, its
//    departure after its last packet.
//  - Wake-ups: once a bound is reached the reader rests (resting_): it
//    takes no room in the bound until the host has taken the queue down to
//    the low-water mark (half of each bound), so it wakes once per half
//    queue instead of at every freed slot. What needs no room goes on:
//    headers, reads into held memory, the reserve, and growth past the
//    room as above. MayServe says exactly which turns read or parse
//    something, so the reader neither spins on peers it cannot serve nor
//    sleeps with work to do. When it has peers to serve but none it may
//    serve now, it sets waitingForRoom_ before it sleeps in the transport,
//    and the take that reaches the low-water mark, or that takes the
//    reserve's queued bytes down to half, wakes it.
//
// Acknowledgements (version-2 peers). Each packet is stamped with its
// number on its connection (SharePacket::peerSequence, from 1). The host
// may note outcomes in any order (a handler that runs the message loop
// finishes after the packets handled inside it); a record only ever covers
// the contiguous prefix of packets that have their outcome (1..acked), so
// an outcome noted ahead of a gap waits in Peer::early until the packets
// before it have theirs. Each packet is covered once, by its own outcome;
// notes of numbers already covered, or of no packet received, are ignored.
// A peer whose stream ends (its end of stream, or a bad frame) while it is
// owed records moves from peers_ to ending_: it is read no more and not
// counted as connected, and its connection closes once every packet it
// sent has its record written (or a write fails, or the channel closes).
//
// Shared state (the queues and their counters) is under mutex_; the
// reading state is touched only by the thread that holds the reading role
// (reading_), which a thread takes by setting ioBusy_ under mutex_ and
// gives up by clearing it (the header lists the domains; clang checks
// them). A pass
// works against a snapshot of the queue (baseEvents_, baseBytes_,
// baseReserve_) plus its own batch; takes during the pass only make the
// snapshot conservative.
#include "server_channel.h"

#include "frame.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kesp {
namespace {

constexpr size_t kChunk = 64 * 1024;  // largest read of one turn
constexpr uint32_t kSmallPacket = 64 * 1024;  // largest packet the reserve takes
constexpr uint32_t kLowWaterEvents = KESP_QUEUE_MAX_PACKETS / 2;
constexpr uint64_t kLowWaterBytes = KESP_QUEUE_MAX_BYTES / 2;
constexpr uint64_t kLowWaterReserve = KESP_QUEUE_RESERVE_BYTES / 2;
static_assert(kSmallPacket <= KESP_QUEUE_RESERVE_BYTES, "the reserve holds a small packet whole");

// A packet and its bytes live in one allocation with room for `capacity`
// bytes and a NUL.
SharePacket* ResizePacket(SharePacket* packet, uint32_t capacity) {
    void* mem = std::realloc(packet, sizeof(SharePacket) + size_t{capacity} + 1);
    if (!mem) return nullptr;
    packet = static_cast<SharePacket*>(mem);
    packet->text = reinterpret_cast<char*>(packet + 1);
    return packet;
}

}  // namespace

// Reading state of one connected peer; touched only by the reading thread.
struct Peer {
    enum class Stage { Hello, Header, Body };
    PeerInfo info;
    Stage stage = Stage::Hello;
    unsigned char head[kFrameHeaderSize];  // the hello or a frame header being gathered
    uint32_t headFill = 0;
    SharePacket* packet = nullptr;  // Body: the packet being received
    uint32_t length = 0, filled = 0, capacity = 0;
    uint64_t unfinished = 0;  // key in Server::unfinished_, 0 when not listed
    bool reserve = false;     // Body: the packet holds its whole length in the reserve
    std::vector<unsigned char> leftover;  // read but not parsed: the queue was full
    uint32_t packets = 0;
    uint64_t received = 0;  // packets completed: the number of the last one
    bool ready = false;    // in the ready ring
    bool stalled = false;  // waits for an event slot before it may go on
    // Acknowledgements (a version-2 hello): records not yet taken by the
    // peer's pipe, out[outSent..], the last of them still open to joining.
    bool acks = false;
    uint64_t acked = 0;  // packets 1..acked are covered by records
    struct Run {
        uint64_t last;
        uint32_t outcome;
    };
    std::map<uint64_t, Run> early;  // outcomes noted after a gap, by first packet
    std::vector<unsigned char> out;
    size_t outSent = 0;
    bool lastOpen = false;  // records were queued since the last flush
    bool ending = false;    // in ending_: its stream is over, records are owed
    std::chrono::steady_clock::time_point lastBytes = std::chrono::steady_clock::now();
    // After a stop: the bytes it may still read, and whether it is done.
    uint64_t budget = 0;
    bool done = false;

    explicit Peer(const PeerInfo& i) : info(i) {}
    ~Peer() { std::free(packet); }
};

Server::Server(uint32_t number, std::unique_ptr<ServerTransport> transport)
    : number_(number), transport_(std::move(transport)) {}

Server::~Server() {
    pending_.ForEach([](const Event& e) { std::free(e.packet); });
    announcedPackets_.ForEach([](const Event& e) { std::free(e.packet); });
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

void Server::TakeReading() {
    assert(!ioBusy_);  // one thread at a time holds the role
    ioBusy_ = true;
}

void Server::GiveUpReading() {
    assert(ioBusy_);
    ioBusy_ = false;
}

namespace {

// The time-out for the transport's wait of this round (0: look at the
// sockets once), or false when the deadline has passed and a round has
// run already.
bool TimeLeft(std::chrono::steady_clock::time_point deadline, bool readOnce, int* remainingMs) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        *remainingMs = 0;  // a zero time-out still looks at the sockets once
        return !readOnce;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    *remainingMs = static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
    return true;
}

}  // namespace

int Server::WaitForEvent(uint32_t timeoutMs) {
    const bool forever = timeoutMs == KESP_WAIT_FOREVER;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool readOnce = false;

    MutexLock lock(mutex_);
    for (;;) {
        if (closed_) {
            if (!readingShutDown_ && !ioBusy_) ShutDownReading();
            return KESP_EVENT_CLOSED;
        }
        if (!pending_.empty()) return AnnounceLocked();
        if (intakeDone_) {
            WriteAcksAfterIntake();  // noted during the last pass
            return KESP_EVENT_CLOSED;
        }

        int remaining = -1;
        if (!forever && !TimeLeft(deadline, readOnce, &remaining)) return KESP_EVENT_TIMEOUT;
        if (ioBusy_) {
            if (!WaitForReader(deadline, forever, remaining)) return KESP_EVENT_TIMEOUT;
        } else {
            RunPass(remaining);
        }
        readOnce = true;
    }
}

// Another thread is reading; it wakes us when it has queued events.
bool Server::WaitForReader(std::chrono::steady_clock::time_point deadline, bool forever, int remainingMs) {
    if (remainingMs == 0) return false;
    ++cvWaiters_;
    if (forever)
        cv_.Wait(mutex_);
    else
        cv_.WaitUntil(mutex_, deadline);
    --cvWaiters_;
    return true;
}

void Server::RunPass(int remainingMs) {
    TakeReading();
    baseEvents_ = queuedEvents_;
    baseBytes_ = queuedBytes_;
    baseReserve_ = queuedReserve_;
    if (resting_ && queuedEvents_ <= kLowWaterEvents && queuedBytes_ <= kLowWaterBytes) resting_ = false;
    // Set before the transport sleeps, so that a take in between wakes it.
    waitingForRoom_ = !ready_.empty() && !MayRead();
    mutex_.Unlock();
    ReadPass(remainingMs);
    mutex_.Lock();
    // A stop that came during the pass takes effect at its end, while
    // StopIntake waits for it.
    if (stopping_.load() && !stopApplied_) ApplyStop();
    CommitLocked();
    GiveUpReading();
    waitingForRoom_ = false;
    if (cvWaiters_) cv_.NotifyAll();
}

void Server::ReadPass(int timeoutMs) {
    // On the reading thread, into its own malloc arena.
    FreeRetiredPackets();
    SendAcks();
    // With peers that may be served now the transport is only looked at.
    timeoutMs = EndStalledPeers(timeoutMs);
    transport_->Wait(MayRead() ? 0 : timeoutMs, &seen_);
    for (PeerId id : seen_.writable)
        if (Peer* peer = Writer(id)) Flush(*peer);
    for (const PeerInfo& info : seen_.arrived) {
        auto [it, added] = peers_.emplace(info.id, std::make_unique<Peer>(info));
        if (added) MarkReady(*it->second);
    }
    const auto now = std::chrono::steady_clock::now();
    for (PeerId id : seen_.readable) {
        auto it = peers_.find(id);
        if (it == peers_.end() || it->second->done) continue;
        it->second->lastBytes = now;  // bytes (or its end) wait in the kernel
        MarkReady(*it->second);
    }
    for (size_t turns = ready_.size(); turns > 0 && EventRoom() > 0; --turns) {
        PeerId id = ready_.front();
        ready_.pop_front();
        auto it = peers_.find(id);
        if (it == peers_.end()) continue;  // gone since it was listed
        Peer& peer = *it->second;
        peer.ready = false;
        if (MayServe(peer))
            Turn(peer);
        else
            MarkReady(peer);
    }
    // A queue that filled up rests until it is down to the low-water mark.
    if (EventRoom() == 0 || ByteRoom() == 0) resting_ = true;
}

bool Server::MayRead() {
    if (EventRoom() == 0) return false;
    for (PeerId id : ready_) {
        auto it = peers_.find(id);
        if (it == peers_.end() || MayServe(*it->second)) return true;  // a gone peer's turn drops it
    }
    return false;
}

bool Server::MayServe(Peer& peer) {
    if (EventRoom() == 0) return false;
    if (peer.done || (stopApplied_ && peer.budget == 0 && !peer.stalled)) return true;
    if (peer.stalled) return !resting_;
    // A header takes no memory, nor do bytes that go into memory a packet
    // already holds.
    if (peer.stage != Peer::Stage::Body || peer.filled < peer.capacity) return true;
    return GrowthTarget(peer) > peer.capacity || MayTakeReserve(peer);
}

uint32_t Server::GrowthTarget(const Peer& peer) const {
    const uint32_t need = peer.length - peer.filled;
    uint64_t target = std::max<uint64_t>(uint64_t{peer.capacity} * 2, peer.filled + std::min<uint64_t>(need, kChunk));
    target = std::min<uint64_t>(target, peer.length);
    if (!MayGrowPastRoom(peer)) target = std::min<uint64_t>(target, peer.capacity + ByteRoom());
    return static_cast<uint32_t>(target);
}

bool Server::MayGrowPastRoom(const Peer& peer) const {
    // Only when the bound is full and everything else is within it: then it
    // is the packet's own memory that fills it, and growing passes the bound
    // by the packet at most. Below the bound (a rest) the host's takes wake
    // the reader; there is nothing to keep live.
    if (peer.reserve) return false;  // it holds its whole length already
    const uint64_t own = peer.capacity + peer.leftover.size();
    const uint64_t bound = BoundBytes();
    return bound >= KESP_QUEUE_MAX_BYTES && bound - own <= KESP_QUEUE_MAX_BYTES;
}

bool Server::MayTakeReserve(const Peer& peer) const {
    // Not while more than half the event slots are taken: the rest for the
    // event bound holds for small packets too.
    return !peer.reserve && peer.length <= kSmallPacket && ReserveRoom() >= peer.length &&
           baseEvents_ + batchEvents_ <= kLowWaterEvents;
}

// Moves a small packet into the reserve with room for all of it: the
// memory it held leaves the bound, and it needs no more room to complete.
bool Server::TakeReserve(Peer& peer) {
    if (!GrowPacket(peer, peer.length)) return false;
    peer.reserve = true;
    reserveHeld_ += peer.capacity;
    return true;
}

void Server::MarkReady(Peer& peer, bool front) {
    if (peer.ready) return;
    peer.ready = true;
    if (front)
        ready_.push_front(peer.info.id);
    else
        ready_.push_back(peer.info.id);
}

void Server::Turn(Peer& peer) {
    if (peer.done) return;
    if (stopApplied_ && peer.budget == 0 && !peer.stalled) {
        FinishPeer(peer);
        return;
    }
    if (peer.stalled) {
        std::vector<unsigned char> rest;
        rest.swap(peer.leftover);
        heldBytes_ -= rest.size();
        peer.stalled = false;
        if (!Parse(peer, rest.data(), rest.size())) return;
        MarkReady(peer, peer.stalled);  // more may wait in the kernel
        return;
    }
    if (peer.stage == Peer::Stage::Body)
        ReadIntoPacket(peer);
    else
        ReadIntoScratch(peer);
}

void Server::ReadIntoScratch(Peer& peer) {
    // Without room a peer reads its next header (or hello) alone: that
    // takes no memory, and the packet it announces waits for room unless
    // the reserve takes it.
    const uint64_t room = ByteRoom();
    size_t want = room > 0 ? static_cast<size_t>(std::min<uint64_t>(kChunk, room)) : kFrameHeaderSize - peer.headFill;
    if (stopApplied_) want = static_cast<size_t>(std::min<uint64_t>(want, peer.budget));
    if (want == 0) {
        MarkReady(peer);
        return;
    }
    if (!scratch_) scratch_.reset(new unsigned char[kChunk]);
    size_t got = 0;
    ReadStatus status = transport_->Read(peer.info.id, scratch_.get(), want, &got);
    if (status == ReadStatus::Data) {
        peer.lastBytes = std::chrono::steady_clock::now();
        if (stopApplied_) {
            peer.budget -= got;
            stopBytesLeft_ -= got;
        }
        if (!Parse(peer, scratch_.get(), got)) return;
        if (peer.stalled || got == want) MarkReady(peer, peer.stalled);
    } else if (status != ReadStatus::WouldBlock) {
        EndAfterRead(peer, status);
    }
}

void Server::ReadIntoPacket(Peer& peer) {
    if (peer.filled == peer.capacity) {
        const uint32_t target = GrowthTarget(peer);
        if (target > peer.capacity) {
            if (!GrowPacket(peer, target)) return;
        } else if (MayTakeReserve(peer)) {
            if (!TakeReserve(peer)) return;
        } else {
            MarkReady(peer);  // waits for room
            return;
        }
    }
    size_t want = std::min<size_t>(kChunk, peer.capacity - peer.filled);
    if (stopApplied_) want = static_cast<size_t>(std::min<uint64_t>(want, peer.budget));
    if (want == 0) {
        MarkReady(peer);  // its next turn finishes it
        return;
    }
    size_t got = 0;
    ReadStatus status = transport_->Read(peer.info.id, peer.packet->text + peer.filled, want, &got);
    if (status == ReadStatus::Data) {
        peer.lastBytes = std::chrono::steady_clock::now();
        if (stopApplied_) {
            peer.budget -= got;
            stopBytesLeft_ -= got;
        }
        peer.filled += static_cast<uint32_t>(got);
        if (peer.filled == peer.length) CompletePacket(peer);  // the turn began with a free slot
        if (got == want) MarkReady(peer);
    } else if (status != ReadStatus::WouldBlock) {
        EndAfterRead(peer, status);
    }
}

// Parses bytes of a peer. Stops early when the event slots run out and
// keeps the rest as the peer's leftover. Returns false when the peer was
// ended (and destroyed).
bool Server::Parse(Peer& peer, const unsigned char* at, size_t size) {
    size_t used = 0;
    ParseStep step = ParseStep::More;
    while (step == ParseStep::More)
        step = peer.stage == Peer::Stage::Body ? ParseBody(peer, at, size, &used) : ParseHeader(peer, at, size, &used);
    if (step == ParseStep::Ended) return false;
    bool stall = step == ParseStep::NeedSlot;
    if (used < size) {
        peer.leftover.assign(at + used, at + size);
        heldBytes_ += peer.leftover.size();
        stall = true;
    }
    peer.stalled = stall;
    if (peer.stage == Peer::Stage::Body && !peer.unfinished) {
        // The packet goes on past these bytes: list it by age.
        peer.unfinished = nextUnfinished_++;
        unfinished_.emplace(peer.unfinished, peer.info.id);
    }
    return true;
}

// Body stage: completes the packet when all of it is in (given a slot),
// else copies what of it the bytes hold.
Server::ParseStep Server::ParseBody(Peer& peer, const unsigned char* at, size_t size, size_t* used) {
    if (peer.filled == peer.length) {
        if (EventRoom() == 0) return ParseStep::NeedSlot;
        CompletePacket(peer);
        return ParseStep::More;
    }
    if (*used == size) return ParseStep::NeedBytes;
    const uint32_t take = static_cast<uint32_t>(std::min<size_t>(size - *used, peer.length - peer.filled));
    if (peer.filled + take > peer.capacity && !GrowPacket(peer, peer.filled + take)) return ParseStep::Ended;
    std::memcpy(peer.packet->text + peer.filled, at + *used, take);
    *used += take;
    peer.filled += take;
    return ParseStep::More;
}

// Hello or header stage: gathers the 8 bytes, then acts on them (given a
// slot: whatever the header brings needs one).
Server::ParseStep Server::ParseHeader(Peer& peer, const unsigned char* at, size_t size, size_t* used) {
    if (peer.headFill < kFrameHeaderSize) {
        if (*used == size) return ParseStep::NeedBytes;
        const size_t take = std::min<size_t>(kFrameHeaderSize - peer.headFill, size - *used);
        std::memcpy(peer.head + peer.headFill, at + *used, take);
        *used += take;
        peer.headFill += static_cast<uint32_t>(take);
        if (peer.headFill < kFrameHeaderSize) return ParseStep::NeedBytes;
    }
    if (EventRoom() == 0) return ParseStep::NeedSlot;
    return TakeHeader(peer, size - *used) ? ParseStep::More : ParseStep::Ended;
}

// Acts on a complete hello or frame header; `available` more bytes of the
// peer are at hand. Returns false when the peer was ended.
bool Server::TakeHeader(Peer& peer, size_t available) {
    peer.headFill = 0;
    const uint32_t first = GetU32(peer.head);
    const uint32_t second = GetU32(peer.head + 4);
    if (peer.stage == Peer::Stage::Hello) {
        if (first != kHelloMagic || (second != kProtocolVersion && second != kAckProtocolVersion)) {
            EndPeer(peer, KESP_DISCONNECT_MALFORMED);
            return false;
        }
        peer.stage = Peer::Stage::Header;
        if (second == kAckProtocolVersion) {
            peer.acks = true;
            unsigned char answer[kAnswerSize];
            PutU32(answer, kHelloMagic);
            PutU32(answer + 4, kAckProtocolVersion);
            peer.out.insert(peer.out.end(), answer, answer + sizeof answer);
            return Flush(peer);
        }
        return true;
    }
    if (second & ~kKnownFlags) {
        EndPeer(peer, KESP_DISCONNECT_MALFORMED);
        return false;
    }
    if (first > KESP_MAX_PACKET_SIZE) {
        EndPeer(peer, KESP_DISCONNECT_OVERSIZE);
        return false;
    }
    peer.stage = Peer::Stage::Body;
    peer.length = first;
    peer.filled = 0;
    peer.capacity = 0;
    // Room for the bytes at hand only: the rest grows as it arrives.
    if (!GrowPacket(peer, static_cast<uint32_t>(std::min<size_t>(first, available)))) return false;
    peer.packet->isText = (second & kFlagText) ? 1u : 0u;
    return true;
}

// Gives the peer's packet room for `capacity` bytes (allocating it when
// there is none). Returns false when the peer was ended for lack of memory.
bool Server::GrowPacket(Peer& peer, uint32_t capacity) {
    assert(!peer.reserve && capacity <= peer.length);  // a reserve packet holds its whole length
    const bool fresh = peer.packet == nullptr;
    SharePacket* packet = ResizePacket(peer.packet, capacity);
    if (!packet) {
        EndPeer(peer, KESP_DISCONNECT_ERROR);
        return false;
    }
    if (fresh) {
        std::memset(packet, 0, sizeof *packet);
        packet->text = reinterpret_cast<char*>(packet + 1);
    }
    peer.packet = packet;
    heldBytes_ += capacity - peer.capacity;
    peer.capacity = capacity;
    return true;
}

void Server::CompletePacket(Peer& peer) {
    SharePacket* packet = peer.packet;  // its capacity is its length: growth stops there
    peer.packet = nullptr;
    heldBytes_ -= peer.capacity;
    const bool reserve = peer.reserve;
    if (reserve) {
        reserveHeld_ -= peer.capacity;
        batchReserve_ += peer.length;
        peer.reserve = false;
    }
    peer.capacity = 0;
    if (peer.unfinished) {
        unfinished_.erase(peer.unfinished);
        peer.unfinished = 0;
    }
    peer.stage = Peer::Stage::Header;
    packet->length = peer.length;
    packet->text[peer.length] = '\0';
    packet->sequence = nextSequence_++;
    packet->senderPid = peer.info.pid;
    packet->senderUid = peer.info.uid;
    packet->peerId = peer.info.id;
    packet->channel = number_;
    packet->ackWanted = peer.acks ? 1u : 0u;
    packet->peerSequence = ++peer.received;
    if (peer.packets != UINT32_MAX) ++peer.packets;
    batch_.push_back(Event{nextSerial_++, packet, {}, packet->length, reserve});
    ++batchEvents_;
    batchBytes_ += packet->length;
}

void Server::EndAfterRead(Peer& peer, ReadStatus status) {
    const bool clean = peer.stage != Peer::Stage::Body && peer.headFill == 0;
    EndPeer(peer, status == ReadStatus::Failed ? KESP_DISCONNECT_ERROR
                  : clean                      ? KESP_DISCONNECT_CLOSED
                                               : KESP_DISCONNECT_TRUNCATED);
}

// Queues the peer's departure after its packets; nothing of it is read
// from here on. A peer owed records (version 2) stays in ending_ until they
// are written; any other is closed and destroyed here. Either way callers
// return right after.
void Server::EndPeer(Peer& peer, uint32_t reason) {
    Event e{nextSerial_++, nullptr, {}, 0};
    e.record.peerId = peer.info.id;
    e.record.pid = peer.info.pid;
    e.record.uid = peer.info.uid;
    e.record.reason = reason;
    e.record.channel = number_;
    e.record.packets = peer.packets;
    batch_.push_back(e);
    ++batchEvents_;
    heldBytes_ -= peer.capacity + peer.leftover.size();
    if (peer.reserve) reserveHeld_ -= peer.capacity;
    if (peer.unfinished) unfinished_.erase(peer.unfinished);
    if (stopApplied_ && !peer.done) {
        --peersReading_;
        stopBytesLeft_ -= peer.budget;
    }
    // A failed connection takes no records; a peer that left too many
    // unread is cut for that.
    if (!peer.acks || reason == KESP_DISCONNECT_ERROR || reason == KESP_DISCONNECT_ACKS_UNREAD) {
        Forget(peer);
        return;
    }
    std::free(peer.packet);
    peer.packet = nullptr;
    peer.capacity = 0;
    peer.reserve = false;
    peer.unfinished = 0;
    std::vector<unsigned char>().swap(peer.leftover);
    peer.stalled = false;
    peer.done = true;
    peer.ending = true;
    const PeerId id = peer.info.id;
    transport_->StopReading(id);
    auto node = peers_.extract(id);
    Peer& ending = *node.mapped();
    ending_.insert(std::move(node));
    Flush(ending);  // closes it when nothing is owed
}

void Server::Forget(Peer& peer) {
    const PeerId id = peer.info.id;
    transport_->ClosePeer(id);
    if (peer.ending)
        ending_.erase(id);
    else
        peers_.erase(id);
}

Peer* Server::Writer(PeerId id) {
    auto it = peers_.find(id);
    if (it != peers_.end()) return it->second.get();
    it = ending_.find(id);
    return it != ending_.end() ? it->second.get() : nullptr;
}

void Server::Acknowledge(const SharePacket& packet, uint32_t outcome) {
    bool wake;
    {
        MutexLock lock(ackMutex_);
        wake = acks_.empty();
        AckNote* last = wake ? nullptr : &acks_.back();
        if (last && last->peer == packet.peerId && last->outcome == outcome &&
            last->first + last->count == packet.peerSequence)
            ++last->count;
        else
            acks_.push_back(AckNote{packet.peerId, outcome, packet.peerSequence, 1});
        if (wake) acksNoted_.store(true, std::memory_order_release);
    }
    // One wake for all the notes of one pass: later notes find some waiting.
    if (wake) transport_->Wake();
    // Once a stop has read everything, no reading pass runs any more (waits
    // return KESP_EVENT_CLOSED at once): the records go out from here.
    if (intakeFinished_.load(std::memory_order_acquire)) {
        MutexLock lock(mutex_);
        WriteAcksAfterIntake();
    }
}

// After a finished stop: writes the records noted so far on the calling
// thread, unless another thread holds the reading role (it writes them) or
// the channel is closed (its close writes them). Writes never block: what a
// full pipe does not take goes with the next note or the close.
void Server::WriteAcksAfterIntake() {
    if (closed_ || ioBusy_ || !acksNoted_.load(std::memory_order_acquire)) return;
    TakeReading();
    mutex_.Unlock();
    SendAcks();
    mutex_.Lock();
    GiveUpReading();
    if (cvWaiters_) cv_.NotifyAll();
}

void Server::SendAcks() {
    if (!acksNoted_.load(std::memory_order_acquire)) return;
    {
        MutexLock lock(ackMutex_);
        acksNoted_.store(false, std::memory_order_relaxed);
        acksTaken_.swap(acks_);
    }
    for (const AckNote& note : acksTaken_) {
        Peer* peer = Writer(note.peer);
        if (peer && peer->acks && note.count > 0)
            NoteOutcome(*peer, note.first, note.first + (note.count - 1), note.outcome);
    }
    // Written once per peer after all its notes, so that the records of a
    // pass are joined before they go.
    for (const AckNote& note : acksTaken_) {
        Peer* peer = Writer(note.peer);
        if (peer && peer->lastOpen) {
            peer->lastOpen = false;
            Flush(*peer);
        }
    }
    acksTaken_.clear();
}

// Packets first..last of the peer were handled with `outcome`. Records go
// out for the prefix that has outcomes; the rest waits in early.
void Server::NoteOutcome(Peer& peer, uint64_t first, uint64_t last, uint32_t outcome) {
    last = std::min(last, peer.received);  // no packet of this connection beyond
    if (first == 0) first = 1;
    if (first > last || last <= peer.acked) return;  // none, or covered already
    if (first > peer.acked + 1) {
        peer.early.emplace(first, Peer::Run{last, outcome});  // a second note of the same packet is ignored
        return;
    }
    QueueRecord(peer, outcome, last);
    // The gap before the runs that waited may be closed now.
    while (!peer.early.empty() && peer.early.begin()->first <= peer.acked + 1) {
        const Peer::Run run = peer.early.begin()->second;
        peer.early.erase(peer.early.begin());
        if (run.last > peer.acked) QueueRecord(peer, run.outcome, run.last);
    }
}

namespace {
constexpr size_t kMaxUnsentRecords = 65536;
}

// Packets acked+1..through have `outcome`.
void Server::QueueRecord(Peer& peer, uint32_t outcome, uint64_t through) {
    assert(through > peer.acked);
    peer.acked = through;
    const size_t unsent = peer.out.size() - peer.outSent;
    if (unsent >= kAckRecordSize && GetU32(peer.out.data() + peer.out.size() - kAckRecordSize) == outcome) {
        // The last record has not gone out: it covers these packets too.
        std::memcpy(peer.out.data() + peer.out.size() - 8, &peer.acked, 8);
    } else {
        unsigned char record[kAckRecordSize];
        PutU32(record, outcome);
        PutU32(record + 4, 0);
        std::memcpy(record + 8, &peer.acked, 8);
        peer.out.insert(peer.out.end(), record, record + sizeof record);
    }
    peer.lastOpen = true;
}

bool Server::Flush(Peer& peer) {
    if (peer.outSent < peer.out.size()) {
        size_t written = 0;
        if (!transport_->Write(peer.info.id, peer.out.data() + peer.outSent, peer.out.size() - peer.outSent,
                               &written)) {
            if (peer.ending) {
                Forget(peer);  // nobody reads what is owed
                return false;
            }
            // The peer takes no more records (it closed its end right after
            // its last send, say): it gets none from now on, but what it sent
            // is still read and handled, and reading ends the connection.
            peer.acks = false;
            peer.lastOpen = false;
            peer.out.clear();
            peer.outSent = 0;
            peer.early.clear();
            transport_->WatchWritable(peer.info.id, false);
            return true;
        }
        peer.outSent += written;
    }
    if (peer.outSent == peer.out.size()) {
        peer.out.clear();
        peer.outSent = 0;
        if (!peer.ending) {
            transport_->WatchWritable(peer.info.id, false);
            return true;
        }
        // An ending peer closes once every packet has its record and the
        // last write is through (on Windows it may still be in flight: its
        // end is watched for).
        const bool writing = transport_->Writing(peer.info.id);
        if (peer.acked >= peer.received && !writing) {
            Forget(peer);
            return false;
        }
        transport_->WatchWritable(peer.info.id, writing);
        return true;
    }
    if (peer.out.size() - peer.outSent > kMaxUnsentRecords * kAckRecordSize) {
        // It does not read its acknowledgements.
        if (peer.ending)
            Forget(peer);
        else
            EndPeer(peer, KESP_DISCONNECT_ACKS_UNREAD);
        return false;
    }
    if (peer.outSent > peer.out.size() / 2) {
        peer.out.erase(peer.out.begin(), peer.out.begin() + static_cast<std::ptrdiff_t>(peer.outSent));
        peer.outSent = 0;
    }
    transport_->WatchWritable(peer.info.id, true);
    return true;
}

int Server::EndStalledPeers(int timeoutMs) {
    const uint32_t limitMs = stallTimeoutMs_.load();
    // Only while unfinished packets hold at least half of the full byte
    // bound, or of the full reserve: then no take by the host makes room
    // there, and only the senders can. A peer is cut for the part it holds.
    const bool boundHeld = ByteRoom() == 0 && heldBytes_ - reserveHeld_ >= kLowWaterBytes;
    const bool reserveHeld = ReserveRoom() < kSmallPacket && reserveHeld_ >= kLowWaterReserve;
    if (limitMs == 0 || unfinished_.empty() || (!boundHeld && !reserveHeld)) return timeoutMs;
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto limit = std::chrono::milliseconds(limitMs);
    auto next = limit;
    std::vector<PeerId> stalled;
    for (const auto& entry : unfinished_) {
        auto it = peers_.find(entry.second);
        if (it == peers_.end() || it->second->ready) continue;  // bytes of a ready peer wait to be read
        if (!(it->second->reserve ? reserveHeld : boundHeld)) continue;
        const auto quiet = now - it->second->lastBytes;
        if (quiet >= limit)
            stalled.push_back(entry.second);
        else
            next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(limit - quiet));
    }
    for (PeerId id : stalled) {
        auto it = peers_.find(id);
        if (it != peers_.end()) EndPeer(*it->second, KESP_DISCONNECT_STALLED);
    }
    if (!stalled.empty()) return 0;  // the room they leave may be used at once
    const int nextMs = static_cast<int>(next.count());
    return timeoutMs < 0 ? nextMs : std::min(timeoutMs, nextMs);
}

// The budgets are taken at once: by this thread when nobody reads, else by
// the reading thread at the end of its pass, which the wake shortens, while
// this call waits. So what peers send after the call returns is never read.
bool Server::StopIntake() {
    {
        MutexLock lock(mutex_);
        if (closed_ || stopping_.load()) return false;
        stopping_.store(true);
    }
    // The listener is closed with the budgets.
    {
        MutexLock lock(mutex_);
        while (!StopAppliedLocked() && !readingShutDown_) {
            if (!ioBusy_) {
                TakeReading();
                ApplyStop();
                CommitLocked();
                GiveUpReading();
                if (cvWaiters_) cv_.NotifyAll();
                break;
            }
            transport_->Wake();
            ++cvWaiters_;
            cv_.WaitUntil(mutex_, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
            --cvWaiters_;
        }
    }
    transport_->Wake();  // a reader asleep in the transport sees the budgets
    return true;
}

void Server::ApplyStop() {
    stopApplied_ = true;
    transport_->CloseListener();
    std::vector<Peer*> idle;
    for (auto& entry : peers_) {
        Peer& peer = *entry.second;
        // Refused first, then counted: no byte slips in between.
        transport_->StopReading(entry.first);
        peer.budget = transport_->Pending(entry.first);
        stopBytesLeft_ += peer.budget;
        ++peersReading_;
        if (peer.budget > 0 || peer.stalled)
            MarkReady(peer);
        else
            idle.push_back(&peer);
    }
    for (Peer* peer : idle) FinishPeer(*peer);
}

void Server::FinishPeer(Peer& peer) {
    if (peer.done) return;
    peer.done = true;
    --peersReading_;
    if (peer.stage == Peer::Stage::Body) {
        // Cut off by the stop: it never completes.
        std::free(peer.packet);
        peer.packet = nullptr;
        heldBytes_ -= peer.capacity;
        if (peer.reserve) reserveHeld_ -= peer.capacity;
        peer.reserve = false;
        peer.capacity = 0;
        if (peer.unfinished) unfinished_.erase(peer.unfinished);
        peer.unfinished = 0;
        peer.stage = Peer::Stage::Header;
    }
}

void Server::FlushAllAcks() {
    SendAcks();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        bool left = false;
        for (PeerId id : PeersWriting()) {
            Peer* peer = Writer(id);
            if (peer && Flush(*peer) && (peer->outSent < peer->out.size() || transport_->Writing(id))) left = true;
        }
        if (!left || std::chrono::steady_clock::now() >= giveUp) return;
        // The transport's wait sees the pipes take bytes again (on Windows
        // it also ends the write in flight); what else it reports is moot.
        transport_->Wait(1, &seen_);
        for (PeerId id : seen_.writable)
            if (Peer* peer = Writer(id)) Flush(*peer);
    }
}

std::vector<PeerId> Server::PeersWriting() {
    std::vector<PeerId> ids;
    for (auto* peers : {&peers_, &ending_})
        for (auto& entry : *peers)
            if (entry.second->outSent < entry.second->out.size() || transport_->Writing(entry.first))
                ids.push_back(entry.first);
    return ids;
}

void Server::CommitLocked() {
    for (const Event& e : batch_) {
        pending_.push_back(e);
        if (!e.packet) ++queuedDisconnects_;
    }
    batch_.clear();
    queuedEvents_ += batchEvents_;
    queuedBytes_ += batchBytes_;
    queuedReserve_ += batchReserve_;
    unfinishedBytes_ = heldBytes_;
    batchEvents_ = 0;
    batchBytes_ = 0;
    batchReserve_ = 0;
    assert(queuedBytes_ + heldBytes_ - queuedReserve_ - reserveHeld_ <= uint64_t{KESP_QUEUE_MAX_BYTES} + KESP_MAX_PACKET_SIZE);
    assert(queuedReserve_ + reserveHeld_ <= KESP_QUEUE_RESERVE_BYTES);
    maxQueuedEvents_ = std::max(maxQueuedEvents_, queuedEvents_);
    maxQueuedBytes_ = std::max(maxQueuedBytes_, queuedBytes_ + unfinishedBytes_);
    connectedPeers_ = static_cast<uint32_t>(peers_.size());
    stopBytesShown_ = stopBytesLeft_;
    if (stopApplied_ && peersReading_ == 0) {
        intakeDone_ = true;
        intakeFinished_.store(true, std::memory_order_release);
    }
}

bool Server::ReleaseLocked(const Event& e) {
    --queuedEvents_;
    if (e.packet)
        queuedBytes_ -= e.length;
    else
        --queuedDisconnects_;
    if (e.reserve) queuedReserve_ -= e.length;
    const bool reserveAtHalf =
        e.reserve && queuedReserve_ <= kLowWaterReserve && queuedReserve_ + e.length > kLowWaterReserve;
    if (waitingForRoom_ && ((queuedEvents_ <= kLowWaterEvents && queuedBytes_ <= kLowWaterBytes) || reserveAtHalf)) {
        waitingForRoom_ = false;
        return true;
    }
    return false;
}

// Takes the oldest event, announced or not, out of its queue.
bool Server::PopOldestLocked(Event* e) {
    // Announced events are older than pending ones; of the two announced
    // fronts the one with the lower serial came first.
    Ring<Event>* from = &pending_;
    if (!announcedPackets_.empty() &&
        (announcedDisconnects_.empty() ||
         announcedPackets_.front().serial < announcedDisconnects_.front().serial))
        from = &announcedPackets_;
    else if (!announcedDisconnects_.empty())
        from = &announcedDisconnects_;
    if (from->empty()) return false;
    *e = from->front();
    from->pop_front();
    return true;
}

int Server::TakeEvent(SharePacket** packet, DisconnectRecord* record) {
    bool wake = false;
    int code;
    {
        MutexLock lock(mutex_);
        Event e;
        if (!PopOldestLocked(&e)) return KESP_EVENT_TIMEOUT;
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

// The events of one call leave under one lock, and the reader is woken at
// most once, after it: each release is counted as in TakeEvent, so the
// low-water mark is seen by the take that reaches it.
uint32_t Server::TakeEvents(ChannelEvent* events, uint32_t maxEvents, uint32_t maxBytes) {
    bool wake = false;
    uint32_t taken = 0;
    {
        MutexLock lock(mutex_);
        uint64_t bytes = 0;
        Event e;
        while (taken < maxEvents && (taken == 0 || bytes < maxBytes) && PopOldestLocked(&e)) {
            ChannelEvent& out = events[taken++];
            out.packet = e.packet;
            if (e.packet) {
                out.kind = KESP_EVENT_PACKET;
                bytes += e.length;
            } else {
                out.kind = KESP_EVENT_DISCONNECT;
                out.record = e.record;
            }
            if (ReleaseLocked(e)) wake = true;
        }
    }
    if (wake) transport_->Wake();
    return taken;
}

SharePacket* Server::TakePacket() {
    bool wake = false;
    SharePacket* packet = nullptr;
    {
        MutexLock lock(mutex_);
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
        MutexLock lock(mutex_);
        if (announcedDisconnects_.empty()) return false;
        const Event e = announcedDisconnects_.front();
        announcedDisconnects_.pop_front();
        if (record) *record = e.record;
        wake = ReleaseLocked(e);
    }
    if (wake) transport_->Wake();
    return true;
}

// Drops every connection and the listening endpoint, once closed_ is set
// and no thread reads. Called and returns with mutex_ held; holds the
// reading role meanwhile, mutex_ dropped.
void Server::ShutDownReading() {
    TakeReading();
    mutex_.Unlock();
    FlushAllAcks();
    peers_.clear();
    ending_.clear();
    ready_.clear();
    unfinished_.clear();
    heldBytes_ = 0;
    reserveHeld_ = 0;
    transport_->CloseConnections();
    mutex_.Lock();
    GiveUpReading();
    readingShutDown_ = true;
    connectedPeers_ = 0;
    unfinishedBytes_ = 0;
    if (cvWaiters_) cv_.NotifyAll();
}

void Server::Close() {
    {
        MutexLock lock(mutex_);
        if (closed_) return;
        closed_ = true;
        if (cvWaiters_) cv_.NotifyAll();
    }
    transport_->Unpublish();
    transport_->Wake();
    // A thread inside a read pass shuts the reading down when its pass ends
    // (the wake makes that soon); otherwise do it here. Either way every
    // connection is closed when Close returns.
    MutexLock lock(mutex_);
    if (readingShutDown_) return;
    if (ioBusy_) {
        ++cvWaiters_;
        while (!readingShutDown_) cv_.Wait(mutex_);
        --cvWaiters_;
        return;
    }
    ShutDownReading();
}

void Server::Stats(ChannelQueueStats* stats) {
    MutexLock lock(mutex_);
    std::memset(stats, 0, sizeof *stats);
    stats->queuedPackets = queuedEvents_ - queuedDisconnects_;
    stats->queuedDisconnects = queuedDisconnects_;
    stats->queuedBytes = static_cast<uint32_t>(std::min<uint64_t>(queuedBytes_, UINT32_MAX));
    stats->maxQueuedPackets = maxQueuedEvents_;
    stats->maxQueuedBytes = static_cast<uint32_t>(std::min<uint64_t>(maxQueuedBytes_, UINT32_MAX));
    stats->unfinishedBytes = static_cast<uint32_t>(std::min<uint64_t>(unfinishedBytes_, UINT32_MAX));
    stats->connectedPeers = connectedPeers_;
    stats->stopBytesLeft = static_cast<uint32_t>(std::min<uint64_t>(stopBytesShown_, UINT32_MAX));
}
}  // namespace kesp
