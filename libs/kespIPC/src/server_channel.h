// The server side of a channel: the receive queue, the framing of the
// peers' bytes and the events that ChannelWaitForEvent announces. The
// reading algorithm and the bounds are described at the top of
// server_channel.cpp.
#pragma once

#include "kespIPC.h"

#include "channel_object.h"
#include "event_ring.h"
#include "retired_packets.h"
#include "thread_annotations.h"
#include "transport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kesp {

using veska::CondVar;
using veska::Mutex;
using veska::MutexLock;
using veska::Role;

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
    // Three lock domains (docs/architecture.md lists them):
    //  - mutex_: the queues, their counters, the flags the threads meet on;
    //  - ackMutex_: the outcomes noted by Acknowledge, not yet taken;
    //  - reading_: the reading side. It is a role, not a lock: the thread
    //    that sets ioBusy_ under mutex_ (TakeReading) holds it until it
    //    clears ioBusy_ again (GiveUpReading), mostly with mutex_ dropped.
    //    ioBusy_ makes it held by one thread at a time.

    // The reading role. TakeReading asserts that no thread has it. Their
    // bodies set the flag that stands for the role, which the analysis
    // cannot relate to it, so they are not analysed.
    void TakeReading() REQUIRES(mutex_) ACQUIRE(reading_) NO_THREAD_SAFETY_ANALYSIS;
    void GiveUpReading() REQUIRES(mutex_) RELEASE(reading_) NO_THREAD_SAFETY_ANALYSIS;

    // WaitForEvent's steps. WaitForReader waits while another thread
    // reads; false when the caller's time is up. RunPass runs one read pass
    // on this thread, with mutex_ dropped meanwhile.
    bool WaitForReader(std::chrono::steady_clock::time_point deadline, bool forever, int remainingMs)
        REQUIRES(mutex_);
    void RunPass(int remainingMs) REQUIRES(mutex_);

    // Shared side, under mutex_.
    int AnnounceLocked() REQUIRES(mutex_);
    bool ReleaseLocked(const Event& e) REQUIRES(mutex_);  // true when the reader must be woken
    bool PopOldestLocked(Event* e) REQUIRES(mutex_);      // false when nothing is waiting
    void CommitLocked() REQUIRES(mutex_, reading_);
    // stopApplied_ is written only with mutex_ and reading_ both held, so
    // either one alone suffices to read it (the analysis takes one guard).
    bool StopAppliedLocked() const REQUIRES(mutex_) NO_THREAD_SAFETY_ANALYSIS { return stopApplied_; }

    // Reading side: run only by the thread that holds reading_, without
    // mutex_.
    void ReadPass(int timeoutMs) REQUIRES(reading_) EXCLUDES(mutex_);
    bool MayRead() REQUIRES(reading_);  // whether some ready peer may be served now
    bool MayServe(Peer& peer) REQUIRES(reading_);  // whether its turn would read or parse
    // Body stage, memory full: the capacity its packet may grow to now (its
    // capacity when it may not), and whether it may move into the reserve.
    uint32_t GrowthTarget(const Peer& peer) const REQUIRES(reading_);
    bool MayGrowPastRoom(const Peer& peer) const REQUIRES(reading_);
    bool MayTakeReserve(const Peer& peer) const REQUIRES(reading_);
    bool TakeReserve(Peer& peer) REQUIRES(reading_);  // false when the peer was ended
    void MarkReady(Peer& peer, bool front = false) REQUIRES(reading_);
    void Turn(Peer& peer) REQUIRES(reading_);
    void ReadIntoScratch(Peer& peer) REQUIRES(reading_);
    void ReadIntoPacket(Peer& peer) REQUIRES(reading_);
    bool Parse(Peer& peer, const unsigned char* at, size_t size) REQUIRES(reading_);
    // Parse's steps: each consumes bytes from at[*used..size) and says
    // whether parsing goes on (ParseStep::More), stops for want of bytes
    // or of an event slot, or the peer was ended.
    enum class ParseStep { More, NeedBytes, NeedSlot, Ended };
    ParseStep ParseBody(Peer& peer, const unsigned char* at, size_t size, size_t* used) REQUIRES(reading_);
    ParseStep ParseHeader(Peer& peer, const unsigned char* at, size_t size, size_t* used) REQUIRES(reading_);
    bool TakeHeader(Peer& peer, size_t available) REQUIRES(reading_);
    bool GrowPacket(Peer& peer, uint32_t capacity) REQUIRES(reading_);
    void CompletePacket(Peer& peer) REQUIRES(reading_);
    void EndAfterRead(Peer& peer, ReadStatus status) REQUIRES(reading_);
    void EndPeer(Peer& peer, uint32_t reason) REQUIRES(reading_);
    // Closes a peer's connection and destroys it, read or ending.
    void Forget(Peer& peer) REQUIRES(reading_);
    // A peer that is read or one whose records are still owed; null when
    // neither.
    Peer* Writer(PeerId id) REQUIRES(reading_);
    // Acknowledgements, reading side: turns the noted outcomes into records
    // and writes what the peers' pipes take.
    void SendAcks() REQUIRES(reading_) EXCLUDES(ackMutex_);
    // After a finished stop, when no reading pass runs any more.
    void WriteAcksAfterIntake() REQUIRES(mutex_);
    void NoteOutcome(Peer& peer, uint64_t first, uint64_t last, uint32_t outcome) REQUIRES(reading_);
    void QueueRecord(Peer& peer, uint32_t outcome, uint64_t through) REQUIRES(reading_);
    bool Flush(Peer& peer) REQUIRES(reading_);  // false when the peer was ended or closed
    // Ends peers that stall inside a packet while unfinished packets fill
    // the byte bound; returns the time-out for the transport's wait.
    int EndStalledPeers(int timeoutMs) REQUIRES(reading_);
    // The stop of StopIntake, on the reading side: closes the listener and
    // gives each peer the bytes it holds now as what is left to read.
    void ApplyStop() REQUIRES(mutex_, reading_);
    // A peer that has read all it may: its unfinished packet goes, it is
    // read no more.
    void FinishPeer(Peer& peer) REQUIRES(reading_);
    void FlushAllAcks() REQUIRES(reading_);  // before the connections close, for at most a second
    // The ids of the peers, read or ending, with records unwritten or a
    // write in flight.
    std::vector<PeerId> PeersWriting() REQUIRES(reading_);
    uint32_t EventRoom() const REQUIRES(reading_) {
        uint32_t used = baseEvents_ + batchEvents_;
        return used >= KESP_QUEUE_MAX_PACKETS ? 0 : KESP_QUEUE_MAX_PACKETS - used;
    }
    // Bytes counted against the byte bound: everything but the reserve's.
    uint64_t BoundBytes() const REQUIRES(reading_) { return baseBytes_ + batchBytes_ + heldBytes_ - ReserveBytes(); }
    uint64_t ReserveBytes() const REQUIRES(reading_) { return baseReserve_ + batchReserve_ + reserveHeld_; }
    uint64_t ByteRoom() const REQUIRES(reading_) {
        if (resting_) return 0;
        const uint64_t used = BoundBytes();
        return used >= KESP_QUEUE_MAX_BYTES ? 0 : KESP_QUEUE_MAX_BYTES - used;
    }
    uint64_t ReserveRoom() const REQUIRES(reading_) {
        const uint64_t used = ReserveBytes();
        return used >= KESP_QUEUE_RESERVE_BYTES ? 0 : KESP_QUEUE_RESERVE_BYTES - used;
    }
    // Drops every connection and the listening endpoint; takes the reading
    // role meanwhile, mutex_ dropped.
    void ShutDownReading() REQUIRES(mutex_);

    // Declared first, so it goes last: while the server lives, packets freed
    // by the taking thread are retired for the reading passes to free.
    const RetiredPacketsUse retiredPackets_;
    const uint32_t number_;
    const std::unique_ptr<ServerTransport> transport_;

    Mutex mutex_;
    Role reading_;
    CondVar cv_;  // for a second thread waiting while one reads
    int cvWaiters_ GUARDED_BY(mutex_) = 0;
    bool closed_ GUARDED_BY(mutex_) = false;
    bool ioBusy_ GUARDED_BY(mutex_) = false;  // some thread holds reading_
    bool readingShutDown_ GUARDED_BY(mutex_) = false;
    bool waitingForRoom_ GUARDED_BY(mutex_) = false;
    // Not yet announced; all younger than the announced ones.
    Ring<Event> pending_ GUARDED_BY(mutex_);
    Ring<Event> announcedPackets_ GUARDED_BY(mutex_);
    Ring<Event> announcedDisconnects_ GUARDED_BY(mutex_);
    uint32_t queuedEvents_ GUARDED_BY(mutex_) = 0;  // pending + announced events not yet taken
    uint32_t queuedDisconnects_ GUARDED_BY(mutex_) = 0;
    uint64_t queuedBytes_ GUARDED_BY(mutex_) = 0;
    uint64_t queuedReserve_ GUARDED_BY(mutex_) = 0;  // the part of queuedBytes_ in reserve packets
    uint64_t unfinishedBytes_ GUARDED_BY(mutex_) = 0;  // heldBytes_ as of the last commit
    uint32_t maxQueuedEvents_ GUARDED_BY(mutex_) = 0;
    uint64_t maxQueuedBytes_ GUARDED_BY(mutex_) = 0;
    uint32_t connectedPeers_ GUARDED_BY(mutex_) = 0;

    // Reading side.
    std::unordered_map<PeerId, std::unique_ptr<Peer>> peers_ GUARDED_BY(reading_);
    // Peers whose stream ended (or was cut for a bad frame) while records
    // are owed to them: no longer read, closed once the host acknowledged
    // all their packets and the records are written.
    std::unordered_map<PeerId, std::unique_ptr<Peer>> ending_ GUARDED_BY(reading_);
    std::deque<PeerId> ready_ GUARDED_BY(reading_);  // peers to serve, in turn order
    std::map<uint64_t, PeerId> unfinished_ GUARDED_BY(reading_);  // packets being received, by age
    uint64_t nextUnfinished_ GUARDED_BY(reading_) = 1;
    // The reserve's part of baseBytes_, batchBytes_.
    uint64_t baseReserve_ GUARDED_BY(reading_) = 0, batchReserve_ GUARDED_BY(reading_) = 0;
    std::unique_ptr<unsigned char[]> scratch_ GUARDED_BY(reading_);
    WaitResult seen_ GUARDED_BY(reading_);
    std::vector<Event> batch_ GUARDED_BY(reading_);
    uint32_t baseEvents_ GUARDED_BY(reading_) = 0, batchEvents_ GUARDED_BY(reading_) = 0;
    uint64_t baseBytes_ GUARDED_BY(reading_) = 0, batchBytes_ GUARDED_BY(reading_) = 0;
    // Memory of unfinished packets and of bytes left unparsed.
    uint64_t heldBytes_ GUARDED_BY(reading_) = 0;
    uint64_t reserveHeld_ GUARDED_BY(reading_) = 0;  // the part of heldBytes_ in reserve packets
    // A bound was reached: above the low-water mark nothing takes room in
    // the bound.
    bool resting_ GUARDED_BY(reading_) = false;
    uint64_t nextSequence_ GUARDED_BY(reading_) = 1;
    uint64_t nextSerial_ GUARDED_BY(reading_) = 1;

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
    Mutex ackMutex_;
    std::vector<AckNote> acks_ GUARDED_BY(ackMutex_);
    // Set with the first note of a pass: a pass without acknowledged peers
    // reads this flag and takes no lock.
    std::atomic<bool> acksNoted_{false};
    std::vector<AckNote> acksTaken_ GUARDED_BY(reading_);
    std::atomic<uint32_t> stallTimeoutMs_{KESP_STALL_TIMEOUT_MS};

    // A stop that finishes what it took (StopIntake).
    std::atomic<bool> stopping_{false};
    // The budgets are set: written with reading_ and mutex_ held (ApplyStop),
    // read with either (StopAppliedLocked).
    bool stopApplied_ GUARDED_BY(reading_) = false;
    uint32_t peersReading_ GUARDED_BY(reading_) = 0;   // peers with budget left
    uint64_t stopBytesLeft_ GUARDED_BY(reading_) = 0;  // the budgets' sum
    bool intakeDone_ GUARDED_BY(mutex_) = false;       // every budget is spent
    std::atomic<bool> intakeFinished_{false};           // intakeDone_, for Acknowledge to test without mutex_
    uint64_t stopBytesShown_ GUARDED_BY(mutex_) = 0;   // stopBytesLeft_ as of the last commit
};

}  // namespace kesp
