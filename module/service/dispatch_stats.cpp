/*
 * Keeps running tallies of dispatch outcomes and handler times, plus a short log of recent drops.
 * The tallies are relaxed atomics that one thread writes and other threads may read, so a snapshot
 * copies them one by one and may mix counts from slightly different moments. The drop log has no
 * such protection: writing and reading it belong to the same thread. Counting a drop and logging
 * it are separate calls, and neither does the other's work.
 */
#include "dispatch_stats.h"

#include <atomic>
#include <cstring>

#include "handler_error_count.h"

namespace {

struct Counters {
    std::atomic<uint64_t> notifications{0};
    std::atomic<uint64_t> disconnects{0};
    std::atomic<uint64_t> stalledPeers{0};
    std::atomic<uint64_t> acknowledgements{0};
    std::atomic<uint64_t> unreadAckPeers{0};
    std::atomic<uint64_t> notText{0};
    std::atomic<uint64_t> notJson{0};
    std::atomic<uint64_t> tooDeep{0};
    std::atomic<uint64_t> outOfMemory{0};
    std::atomic<uint64_t> badHead{0};
    std::atomic<uint64_t> noHandler{0};
};

Counters g_counters;

struct Times {
    std::array<std::atomic<uint64_t>, kHandlerSecondsBounds.size() + 1> buckets{};
    std::atomic<uint64_t> sumNanoseconds{0};
};

Times g_times;

// One writer (the window thread): a plain load and store, no locked
// read-modify-write on the notification path.
void Bump(std::atomic<uint64_t>& counter) noexcept {
    // The load and the store are two steps, so a second writing thread could overwrite an
    // increment and lose it.
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

uint64_t Read(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace

void CountNotification() noexcept { Bump(g_counters.notifications); }

void CountDisconnect() noexcept { Bump(g_counters.disconnects); }

void CountStalledPeer() noexcept { Bump(g_counters.stalledPeers); }
void CountUnreadAckPeer() noexcept { Bump(g_counters.unreadAckPeers); }

void CountAcknowledgement() noexcept { Bump(g_counters.acknowledgements); }

// The switch has no default, so a new cause needs its own case here, a counter, and a line in
// ReadDispatchCounts.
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

void CountHandlerTime(uint64_t nanoseconds) noexcept {
    // The strict comparison picks the first bound not exceeded: 300000 ns passes 100000 and 250000
    // but not 500000, giving bucket 2. Above 5 s the index ends at 14, the extra last bucket.
    size_t bucket = 0;
    while (bucket < kHandlerSecondsBounds.size() && nanoseconds > kHandlerSecondsBounds[bucket] * 1e9) ++bucket;
    Bump(g_times.buckets[bucket]);
    // Stored after the bucket, so a concurrent reader may see the call counted before its time is
    // in the sum.
    g_times.sumNanoseconds.store(g_times.sumNanoseconds.load(std::memory_order_relaxed) + nanoseconds,
                                 std::memory_order_relaxed);
}

HandlerTimes ReadHandlerTimes() {
    HandlerTimes times;
    for (size_t i = 0; i < times.buckets.size(); ++i) times.buckets[i] = Read(g_times.buckets[i]);
    times.sumNanoseconds = Read(g_times.sumNanoseconds);
    return times;
}

DispatchCounts ReadDispatchCounts() {
    DispatchCounts counts;
    counts.notifications = Read(g_counters.notifications);
    counts.handlerErrors = HandlerErrorCount();
    counts.disconnects = Read(g_counters.disconnects);
    counts.stalledPeers = Read(g_counters.stalledPeers);
    counts.acknowledgements = Read(g_counters.acknowledgements);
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
    // Drop 64 goes to slot 0, and drop 65 overwrites drop 1 in slot 1.
    DropRecord& record = g_dropLog[g_drops % kDropLogSize];
    record.number = g_drops;
    record.cause = cause;
    record.senderPid = senderPid;
    size_t length = 0;
    if (handler != nullptr)
        while (length < kDropHandlerLength && handler[length] != '\0') ++length;
    // The empty literal keeps the source pointer non-null even when no bytes are copied.
    std::memcpy(record.handler, handler != nullptr ? handler : "", length);
    record.handler[length] = '\0';
    // The scan stopped at a zero byte or after 63 bytes, so this reads at most the terminator: a
    // 63-byte name is whole, a 64-byte one is cut.
    record.handlerCut = handler != nullptr && handler[length] != '\0';
}

uint64_t LastDropNumber() { return g_drops; }

std::vector<DropRecord> DropsAfter(uint64_t after) {
    std::vector<DropRecord> drops;
    // After 100 drops the ring holds 37 to 100; up to 64 drops, number 1 is still there.
    const uint64_t oldest = g_drops > kDropLogSize ? g_drops - kDropLogSize + 1 : 1;
    // With 100 drops, after = 98 yields 99 and 100, after = 10 starts at 37, and after = 100
    // yields nothing.
    for (uint64_t number = after + 1 > oldest ? after + 1 : oldest; number <= g_drops; ++number)
        drops.push_back(g_dropLog[number % kDropLogSize]);
    return drops;
}
