// The server side of a channel: the receive queue, the framing of the
// peers' bytes and the events that ChannelWaitForEvent announces. The
// reading algorithm and the bounds are described at the top of
// server_channel.cpp.
#pragma once

#include "kespIPC.h"

#include "channel_object.h"
#include "event_ring.h"
#include "retired_packets.h"
#include "transport.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kesp {

// One queued event: a packet, or a peer's departure when packet is null.
// serial orders all events by arrival. length is the packet's, kept here so
// that a take, under the lock, never reads the packet itself (written on
// the reading thread's core, it may still be in that core's cache).
// reserve: a packet whose bytes count against the reserve until taken.
struct Event {
    uint64_t serial;
    SharePacket* packet;
    DisconnectRecord record;
    uint32_t length;
    bool reserve = false;
};

struct Peer;

class Server final : public ChannelObject {
public:
    Server(uint32_t number, std::unique_ptr<ServerTransport> transport);

    ~Server() override;

    int WaitForEvent(uint32_t timeoutMs);
    int TakeEvent(SharePacket** packet, DisconnectRecord* record);
    uint32_t TakeEvents(ChannelEvent* events, uint32_t maxEvents, uint32_t maxBytes);
    SharePacket* TakePacket();
    bool TakeDisconnect(DisconnectRecord* record);
    void Close() override;
    void Stats(ChannelQueueStats* stats);
    // Any thread: notes the outcome of a packet of an acknowledged peer for
    // the reading thread to send, in any order.
    void Acknowledge(const SharePacket& packet, uint32_t outcome);
    void SetStallTimeout(uint32_t ms) { stallTimeoutMs_.store(ms); }
    // As ChannelStopIntake.
    bool StopIntake();

private:
    // Shared side, under mutex_.
    int AnnounceLocked();
    bool ReleaseLocked(const Event& e);  // true when the reader must be woken
    bool PopOldestLocked(Event* e);      // false when nothing is waiting
    void CommitLocked();

    // Reading side: run only by the thread that owns ioBusy_, without mutex_.
    void ReadPass(int timeoutMs);
    bool MayRead();  // whether some ready peer may be served now
    bool MayServe(Peer& peer);  // whether its turn would read or parse
    // Body stage, memory full: the capacity its packet may grow to now (its
    // capacity when it may not), and whether it may move into the reserve.
    uint32_t GrowthTarget(const Peer& peer) const;
    bool MayGrowPastRoom(const Peer& peer) const;
    bool MayTakeReserve(const Peer& peer) const;
    bool TakeReserve(Peer& peer);  // false when the peer was ended
    void MarkReady(Peer& peer, bool front = false);
    void Turn(Peer& peer);
    void ReadIntoScratch(Peer& peer);
    void ReadIntoPacket(Peer& peer);
    bool Parse(Peer& peer, const unsigned char* at, size_t size);
    bool TakeHeader(Peer& peer, size_t available);
    bool GrowPacket(Peer& peer, uint32_t capacity);
    void CompletePacket(Peer& peer);
    void EndAfterRead(Peer& peer, ReadStatus status);
    void EndPeer(Peer& peer, uint32_t reason);
    // Closes a peer's connection and destroys it, read or ending.
    void Forget(Peer& peer);
    // A peer that is read or one whose records are still owed; null when
    // neither.
    Peer* Writer(PeerId id);
    // Acknowledgements, reading side: turns the noted outcomes into records
    // and writes what the peers' pipes take.
    void SendAcks();
    void NoteOutcome(Peer& peer, uint64_t first, uint64_t last, uint32_t outcome);
    void QueueRecord(Peer& peer, uint32_t outcome, uint64_t through);
    bool Flush(Peer& peer);  // false when the peer was ended or closed
    // Ends peers that stall inside a packet while unfinished packets fill
    // the byte bound; returns the time-out for the transport's wait.
    int EndStalledPeers(int timeoutMs);
    // The stop of StopIntake, on the reading side: closes the listener and
    // gives each peer the bytes it holds now as what is left to read.
    void ApplyStop();
    // A peer that has read all it may: its unfinished packet goes, it is
    // read no more.
    void FinishPeer(Peer& peer);
    void FlushAllAcks();  // before the connections close, for at most a second
    uint32_t EventRoom() const {
        uint32_t used = baseEvents_ + batchEvents_;
        return used >= KESP_QUEUE_MAX_PACKETS ? 0 : KESP_QUEUE_MAX_PACKETS - used;
    }
    // Bytes counted against the byte bound: everything but the reserve's.
    uint64_t BoundBytes() const { return baseBytes_ + batchBytes_ + heldBytes_ - ReserveBytes(); }
    uint64_t ReserveBytes() const { return baseReserve_ + batchReserve_ + reserveHeld_; }
    uint64_t ByteRoom() const {
        if (resting_) return 0;
        const uint64_t used = BoundBytes();
        return used >= KESP_QUEUE_MAX_BYTES ? 0 : KESP_QUEUE_MAX_BYTES - used;
    }
    uint64_t ReserveRoom() const {
        const uint64_t used = ReserveBytes();
        return used >= KESP_QUEUE_RESERVE_BYTES ? 0 : KESP_QUEUE_RESERVE_BYTES - used;
    }
    void ShutDownReading(std::unique_lock<std::mutex>& lock);

    // Declared first, so it goes last: while the server lives, packets freed
    // by the taking thread are retired for the reading passes to free.
    const RetiredPacketsUse retiredPackets_;
    const uint32_t number_;
    const std::unique_ptr<ServerTransport> transport_;

    std::mutex mutex_;
    std::condition_variable cv_;  // for a second thread waiting while one reads
    int cvWaiters_ = 0;
    bool closed_ = false;
    bool ioBusy_ = false;
    bool readingShutDown_ = false;
    bool waitingForRoom_ = false;
    Ring<Event> pending_;  // not yet announced; all younger than the announced ones
    Ring<Event> announcedPackets_;
    Ring<Event> announcedDisconnects_;
    uint32_t queuedEvents_ = 0;  // pending + announced events not yet taken
    uint32_t queuedDisconnects_ = 0;
    uint64_t queuedBytes_ = 0;
    uint64_t queuedReserve_ = 0;  // the part of queuedBytes_ in reserve packets
    uint64_t unfinishedBytes_ = 0;  // heldBytes_ as of the last commit
    uint32_t maxQueuedEvents_ = 0;
    uint64_t maxQueuedBytes_ = 0;
    uint32_t connectedPeers_ = 0;

    // Reading side.
    std::unordered_map<PeerId, std::unique_ptr<Peer>> peers_;
    // Peers whose stream ended (or was cut for a bad frame) while records
    // are owed to them: no longer read, closed once the host acknowledged
    // all their packets and the records are written.
    std::unordered_map<PeerId, std::unique_ptr<Peer>> ending_;
    std::deque<PeerId> ready_;  // peers to serve, in turn order
    std::map<uint64_t, PeerId> unfinished_;  // packets being received, by age
    uint64_t nextUnfinished_ = 1;
    uint64_t baseReserve_ = 0, batchReserve_ = 0;  // the reserve's part of baseBytes_, batchBytes_
    std::unique_ptr<unsigned char[]> scratch_;
    WaitResult seen_;
    std::vector<Event> batch_;
    uint32_t baseEvents_ = 0, batchEvents_ = 0;
    uint64_t baseBytes_ = 0, batchBytes_ = 0;
    uint64_t heldBytes_ = 0;  // memory of unfinished packets and of bytes left unparsed
    uint64_t reserveHeld_ = 0;  // the part of heldBytes_ in reserve packets
    bool resting_ = false;    // a bound was reached: above the low-water mark nothing takes room in the bound
    uint64_t nextSequence_ = 1;
    uint64_t nextSerial_ = 1;

    // Outcomes noted by Acknowledge and not yet taken by the reading
    // thread: packets first..first+count-1 of a peer (numbers on its
    // connection), all with one outcome; a note of the next packet of the
    // same peer with the same outcome joins the last.
    struct AckNote {
        PeerId peer;
        uint32_t outcome;
        uint64_t first;
        uint64_t count;
    };
    std::mutex ackMutex_;
    std::vector<AckNote> acks_;
    // Set with the first note of a pass: a pass without acknowledged peers
    // reads this flag and takes no lock.
    std::atomic<bool> acksNoted_{false};
    std::vector<AckNote> acksTaken_;  // reading side
    std::atomic<uint32_t> stallTimeoutMs_{KESP_STALL_TIMEOUT_MS};

    // A stop that finishes what it took (StopIntake).
    std::atomic<bool> stopping_{false};
    bool stopApplied_ = false;      // the budgets are set: written with ioBusy_ and mutex_ held
    uint32_t peersReading_ = 0;     // reading side: peers with budget left
    uint64_t stopBytesLeft_ = 0;    // reading side: the budgets' sum
    bool intakeDone_ = false;       // under mutex_: every budget is spent
    uint64_t stopBytesShown_ = 0;   // under mutex_: stopBytesLeft_ as of the last commit
};

}  // namespace kesp
