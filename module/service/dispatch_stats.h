// What became of the channel events since the module was loaded: the counts
// that VeskaService.loop.stats() reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// Why a packet called no handler. The causes are tried in this order, so
// each dropped packet counts under exactly one.
enum class DropCause {
    NotText,    // a binary packet (its text flag is 0)
    NotJson,    // not a JSON text: empty, malformed or cut short
    TooDeep,    // JSON nested deeper than the reader's limit (32 levels)
    OutOfMemory,  // memory ran out before the handler was called
    BadHead,    // JSON, but no handler name: not an object, no string head,
                // no "zindle://notify/" in the head or nothing after it
    NoHandler,  // a name, but VeskaService[name] is no function (or no state
                // is loaded, or looking it up raised an error)
};

struct DispatchCounts {
    uint64_t notifications = 0;  // packets whose handler was called
    uint64_t handlerErrors = 0;  // handler calls that ended in an error
    uint64_t disconnects = 0;    // disconnect events, with or without OnDisconnect
    uint64_t stalledPeers = 0;   // of those, peers ended for stalling inside a packet
    uint64_t acknowledgements = 0;  // outcomes handed to the channel for senders that asked
    uint64_t unreadAckPeers = 0; // of those, peers ended for leaving their acknowledgements unread
    uint64_t notText = 0;
    uint64_t notJson = 0;
    uint64_t tooDeep = 0;
    uint64_t outOfMemory = 0;
    uint64_t badHead = 0;
    uint64_t noHandler = 0;

    // Every packet and disconnect taken from the channel and dispatched.
    uint64_t Events() const { return notifications + disconnects + notText + notJson + tooDeep + outOfMemory + badHead + noHandler; }
};

// The counting calls, made by the dispatch on the window thread only (one
// writer). A call that raised an error is both a notification (or a
// disconnect) and a handler error.
// None of them allocates or throws.
void CountNotification() noexcept;
void CountDisconnect() noexcept;
void CountStalledPeer() noexcept;  // beside CountDisconnect
void CountAcknowledgement() noexcept;
void CountUnreadAckPeer() noexcept;  // beside CountDisconnect
void CountDroppedPacket(DropCause cause) noexcept;

// The counts so far; safe from any thread, each count read on its own.
DispatchCounts ReadDispatchCounts();

// How long the handlers of notifications took, from their call (the
// argument's conversion included) to their return or error, a nested loop's
// handlers included: counts per bucket of upper bounds in seconds
// (ascending), the last bucket for longer ones, and the sum. Handlers of
// OnDisconnect are not timed.
inline constexpr std::array<double, 14> kHandlerSecondsBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                                 0.025,  0.05,    0.1,    0.25,  0.5,    1,     5};
struct HandlerTimes {
    std::array<uint64_t, kHandlerSecondsBounds.size() + 1> buckets{};  // not cumulative
    uint64_t sumNanoseconds = 0;
};
// Window thread only, as the other counting calls.
void CountHandlerTime(uint64_t nanoseconds) noexcept;
// Safe from any thread, each bucket read on its own.
HandlerTimes ReadHandlerTimes();

// The most recent drops with their senders' process ids, numbered from 1
// since the module was loaded, for a host that names the sender of each
// (veska-host --verbose, through VeskaService.loop.drops). Window thread
// only, as the dispatch that logs them.
// A NoHandler drop keeps the name it asked for (at most
// kDropHandlerLength bytes of it, NUL-terminated; handlerCut says it was
// longer), so that a host can name the missing handler; other drops have "".
constexpr size_t kDropHandlerLength = 63;
struct DropRecord {
    uint64_t number;
    DropCause cause;
    int32_t senderPid;
    char handler[kDropHandlerLength + 1];
    bool handlerCut;
};
constexpr size_t kDropLogSize = 64;
// Allocates nothing; handler may be null (no name).
void LogDrop(DropCause cause, int32_t senderPid, const char* handler = nullptr) noexcept;
// The logged drops numbered above after, oldest first: at most the last
// kDropLogSize (older ones are gone; their counts stay).
std::vector<DropRecord> DropsAfter(uint64_t after);
// The number of the last drop logged (0: none yet).
uint64_t LastDropNumber();
