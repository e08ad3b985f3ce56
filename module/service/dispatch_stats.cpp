#include "dispatch_stats.h"

#include <json-c/json.h>

#include <atomic>

#include "handler_error_count.h"

namespace {

struct Counters {
    std::atomic<uint64_t> notifications{0};
    std::atomic<uint64_t> disconnects{0};
    std::atomic<uint64_t> notText{0};
    std::atomic<uint64_t> notJson{0};
    std::atomic<uint64_t> tooDeep{0};
    std::atomic<uint64_t> badHead{0};
    std::atomic<uint64_t> noHandler{0};
};

Counters g_counters;

// One writer (the window thread): a plain load and store, no locked
// read-modify-write on the notification path.
void Bump(std::atomic<uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

uint64_t Read(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

// Parses text as the JSON reader does (json-c's default tokener, nesting
// limit 32, the first complete value wins) only to learn why it failed.
DropCause CauseOfUnnamedText(const char* text) {
    if (text == nullptr) return DropCause::NotJson;
    json_tokener* tokener = json_tokener_new();
    if (tokener == nullptr) return DropCause::NotJson;
    json_object* root = json_tokener_parse_ex(tokener, text, -1);
    const json_tokener_error error = json_tokener_get_error(tokener);
    json_tokener_free(tokener);
    if (root != nullptr) {
        json_object_put(root);
        return DropCause::BadHead;
    }
    // "null" parses to no object but without an error: it is JSON.
    if (error == json_tokener_success) return DropCause::BadHead;
    return error == json_tokener_error_depth ? DropCause::TooDeep : DropCause::NotJson;
}

}  // namespace

void CountNotification() { Bump(g_counters.notifications); }

void CountDisconnect() { Bump(g_counters.disconnects); }

void CountDroppedPacket(DropCause cause) {
    switch (cause) {
    case DropCause::NotText:
        return Bump(g_counters.notText);
    case DropCause::NotJson:
        return Bump(g_counters.notJson);
    case DropCause::TooDeep:
        return Bump(g_counters.tooDeep);
    case DropCause::BadHead:
        return Bump(g_counters.badHead);
    case DropCause::NoHandler:
        return Bump(g_counters.noHandler);
    }
}

DropCause CountPacketWithoutName(const char* text) {
    const DropCause cause = CauseOfUnnamedText(text);
    CountDroppedPacket(cause);
    return cause;
}

DispatchCounts ReadDispatchCounts() {
    DispatchCounts counts;
    counts.notifications = Read(g_counters.notifications);
    counts.handlerErrors = HandlerErrorCount();
    counts.disconnects = Read(g_counters.disconnects);
    counts.notText = Read(g_counters.notText);
    counts.notJson = Read(g_counters.notJson);
    counts.tooDeep = Read(g_counters.tooDeep);
    counts.badHead = Read(g_counters.badHead);
    counts.noHandler = Read(g_counters.noHandler);
    return counts;
}
