#include "dispatch_stats.h"

#include <atomic>
#include <cstring>

#include "handler_error_count.h"

namespace {

struct Counters {
    std::atomic<uint64_t> notifications{0};
    std::atomic<uint64_t> disconnects{0};
    std::atomic<uint64_t> stalledPeers{0};
    std::atomic<uint64_t> unreadAckPeers{0};
    std::atomic<uint64_t> notText{0};
    std::atomic<uint64_t> notJson{0};
    std::atomic<uint64_t> tooDeep{0};
    std::atomic<uint64_t> outOfMemory{0};
    std::atomic<uint64_t> badHead{0};
    std::atomic<uint64_t> noHandler{0};
};

Counters g_counters;

// One writer (the window thread): a plain load and store, no locked
// read-modify-write on the notification path.
void Bump(std::atomic<uint64_t>& counter) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

uint64_t Read(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace

void CountNotification() noexcept { Bump(g_counters.notifications); }

void CountDisconnect() noexcept { Bump(g_counters.disconnects); }

void CountStalledPeer() noexcept { Bump(g_counters.stalledPeers); }
void CountUnreadAckPeer() noexcept { Bump(g_counters.unreadAckPeers); }

void CountDroppedPacket(DropCause cause) noexcept {
    switch (cause) {
    case DropCause::NotText:
        return Bump(g_counters.notText);
    case DropCause::NotJson:
        return Bump(g_counters.notJson);
    case DropCause::TooDeep:
        return Bump(g_counters.tooDeep);
    case DropCause::OutOfMemory:
        return Bump(g_counters.outOfMemory);
    case DropCause::BadHead:
        return Bump(g_counters.badHead);
    case DropCause::NoHandler:
        return Bump(g_counters.noHandler);
    }
}

DispatchCounts ReadDispatchCounts() {
    DispatchCounts counts;
    counts.notifications = Read(g_counters.notifications);
    counts.handlerErrors = HandlerErrorCount();
    counts.disconnects = Read(g_counters.disconnects);
    counts.stalledPeers = Read(g_counters.stalledPeers);
    counts.unreadAckPeers = Read(g_counters.unreadAckPeers);
    counts.notText = Read(g_counters.notText);
    counts.notJson = Read(g_counters.notJson);
    counts.tooDeep = Read(g_counters.tooDeep);
    counts.outOfMemory = Read(g_counters.outOfMemory);
    counts.badHead = Read(g_counters.badHead);
    counts.noHandler = Read(g_counters.noHandler);
    return counts;
}

namespace {

// A ring of the last kDropLogSize drops; window thread only.
DropRecord g_dropLog[kDropLogSize];
uint64_t g_drops = 0;

}  // namespace

void LogDrop(DropCause cause, int32_t senderPid, const char* handler) noexcept {
    ++g_drops;
    DropRecord& record = g_dropLog[g_drops % kDropLogSize];
    record.number = g_drops;
    record.cause = cause;
    record.senderPid = senderPid;
    size_t length = 0;
    if (handler != nullptr)
        while (length < kDropHandlerLength && handler[length] != '\0') ++length;
    std::memcpy(record.handler, handler != nullptr ? handler : "", length);
    record.handler[length] = '\0';
    record.handlerCut = handler != nullptr && handler[length] != '\0';
}

uint64_t LastDropNumber() { return g_drops; }

std::vector<DropRecord> DropsAfter(uint64_t after) {
    std::vector<DropRecord> drops;
    const uint64_t oldest = g_drops > kDropLogSize ? g_drops - kDropLogSize + 1 : 1;
    for (uint64_t number = after + 1 > oldest ? after + 1 : oldest; number <= g_drops; ++number)
        drops.push_back(g_dropLog[number % kDropLogSize]);
    return drops;
}
