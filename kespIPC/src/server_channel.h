// The server side of a channel: the receive queue, the framing of the
// peers' bytes and the events that ChannelWaitForEvent announces.
//
// There is no background thread. The thread inside WaitForEvent reads the
// sockets through the transport, cuts the bytes into packets and appends
// them, with peer departures, to one queue of events in arrival order. Each
// return of the wait announces the oldest event; TakePacket and
// TakeDisconnect take announced events on any thread.
#pragma once

#include "kespIPC.h"

#include "channel_object.h"
#include "transport.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kesp {

// One queued event: a packet, or a peer's departure when packet is null.
// serial orders all events by arrival.
struct Event {
    uint64_t serial;
    SharePacket* packet;
    DisconnectRecord record;
};

struct Peer;

class Server final : public ChannelObject {
public:
    Server(uint32_t number, std::unique_ptr<ServerTransport> transport);

    ~Server() override;

    int WaitForEvent(uint32_t timeoutMs);
    int TakeEvent(SharePacket** packet, DisconnectRecord* record);
    SharePacket* TakePacket();
    bool TakeDisconnect(DisconnectRecord* record);
    void Close() override;
    void Stats(ChannelQueueStats* stats);

private:
    bool FullLocked() const {
        return queuedEvents_ >= KESP_QUEUE_MAX_PACKETS || queuedBytes_ >= KESP_QUEUE_MAX_BYTES;
    }
    int AnnounceLocked();
    bool ReleaseLocked(const Event& e);  // true when the reader must be woken
    void ShutDownReading();

    // Reading side: run only by the thread that owns ioBusy_, without mutex_.
    void ReadPass(int timeoutMs, bool full);
    bool PassFull() const {
        return baseEvents_ + batchEvents_ >= KESP_QUEUE_MAX_PACKETS ||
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
    bool ioBusy_ = false;
    bool readingShutDown_ = false;
    bool waitingForRoom_ = false;
    std::deque<Event> pending_;  // not yet announced; all younger than the announced ones
    std::deque<Event> announcedPackets_;
    std::deque<Event> announcedDisconnects_;
    uint32_t queuedEvents_ = 0;  // pending + announced events not yet taken
    uint32_t queuedDisconnects_ = 0;
    uint64_t queuedBytes_ = 0;
    uint32_t maxQueuedEvents_ = 0;
    uint64_t maxQueuedBytes_ = 0;
    uint32_t connectedPeers_ = 0;

    // Reading side.
    std::unordered_map<PeerId, std::unique_ptr<Peer>> peers_;
    std::vector<PeerId> stalled_;
    WaitResult seen_;
    std::vector<Event> batch_;
    uint32_t baseEvents_ = 0, batchEvents_ = 0;
    uint64_t baseBytes_ = 0, batchBytes_ = 0;
    uint64_t nextSequence_ = 1;
    uint64_t nextSerial_ = 1;
};

}  // namespace kesp
