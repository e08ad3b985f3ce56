#include "notification_dispatch.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

#include "call_lua_handler.h"
#include "dispatch_stats.h"
#include "decode_arena.h"
#include "value.h"
#include "value_documents.h"

namespace {

constexpr std::string_view kNotifyPrefix = "zindle://notify/";

// First block of a document's arena: about what the tree of a text of that
// length takes, at most 1 MiB (later blocks grow from there as needed).
size_t ArenaBlockFor(uint32_t textLength) {
    constexpr size_t kMaxFirstBlock = size_t{1} << 20;
    return std::min(static_cast<size_t>(textLength) * 4 + 1024, kMaxFirstBlock);
}

DecodeStatus ReadDocument(const SharePacket* packet, Value& document) {
    try {
        struct CreatorShare {
            DecodeArena* arena;
            ~CreatorShare() { arena->Release(); }
        } share{DecodeArena::Create(ArenaBlockFor(packet->length))};
        ScopedDecodeArena scope(share.arena);
        return FromBuffer(document, packet->text, -1, DocumentFormat::Json);
    } catch (const std::bad_alloc&) {  // no room even for the arena
        document.Clear();
        return DecodeStatus::OutOfMemory;
    }
}

DropCause CauseOf(DecodeStatus status) noexcept {
    switch (status) {
    case DecodeStatus::TooDeep: return DropCause::TooDeep;
    case DecodeStatus::OutOfMemory: return DropCause::OutOfMemory;
    default: return DropCause::NotJson;
    }
}

}  // namespace

std::string HandlerNameFromHead(std::string_view head) {
    const size_t position = head.find(kNotifyPrefix);
    if (position == std::string_view::npos) return std::string();
    return std::string(head.substr(position + kNotifyPrefix.size()));
}

void DispatchDisconnect(DisconnectRecord* record) {
    CountDisconnect();
    if (record != nullptr && record->reason == KESP_DISCONNECT_STALLED) CountStalledPeer();
    if (record != nullptr && record->reason == KESP_DISCONNECT_ACKS_UNREAD) CountUnreadAckPeer();
    CallLuaHandler("OnDisconnect", Value());
}

namespace {

// The outcome a sender learns for a packet dropped for this cause.
uint32_t AckFor(DropCause cause) noexcept {
    switch (cause) {
    case DropCause::NotText: return KESP_ACK_NOT_TEXT;
    case DropCause::NotJson: return KESP_ACK_NOT_JSON;
    case DropCause::TooDeep: return KESP_ACK_TOO_DEEP;
    case DropCause::BadHead: return KESP_ACK_NO_NAME;
    case DropCause::NoHandler: return KESP_ACK_NO_HANDLER;
    case DropCause::OutOfMemory: return KESP_ACK_NO_MEMORY;
    }
    return KESP_ACK_FAILED;
}

// A drop is counted and logged without allocating, so that one for want of
// memory cannot fail in turn.
static_assert(noexcept(CountDroppedPacket(DropCause::OutOfMemory)) && noexcept(LogDrop(DropCause::OutOfMemory, 0)) &&
              noexcept(CountNotification()));

uint32_t Dropped(DropCause cause, const SharePacket* packet, const char* handler = nullptr) noexcept {
    CountDroppedPacket(cause);
    LogDrop(cause, packet->senderPid, handler);
    return AckFor(cause);
}

// DispatchPacket without its catch: every return counts the packet once,
// and what throws (std::bad_alloc) has counted nothing yet, as the counts
// are the last step of each path and cannot throw.
uint32_t DispatchCounted(SharePacket* packet) {
    if (packet->isText == 0) return Dropped(DropCause::NotText, packet);
    // The text up to its first NUL, read in place (length -1) without a copy.
    // The document is built once and then only read, so its Arrays go into
    // one arena sized from the text: a few allocations instead of one per
    // member, and no frees of their own. The reader's verdict gives the
    // cause of a drop, so the text is parsed once whatever becomes of it.
    Value document;
    const DecodeStatus status = ReadDocument(packet, document);
    if (status != DecodeStatus::Ok) return Dropped(CauseOf(status), packet);
    // Only a String head can hold the prefix (other kinds read as "", a
    // number or "true"/"false"), so its text is searched in place. The
    // members are looked up without being added: a note without a body
    // passes nil, and the document gets no member of its own.
    const Value* head = std::as_const(document).Find("head");
    if (head == nullptr || head->Kind() != ValueKind::String) return Dropped(DropCause::BadHead, packet);
    const std::string name = HandlerNameFromHead(head->Text());
    if (name.empty()) return Dropped(DropCause::BadHead, packet);
    // The body moves out of the document, without a copy.
    Value* body = document.Find("body");
    Value argument = body != nullptr ? std::move(*body) : Value();
    // A handler whose argument could not be pushed is counted as a
    // notification that failed (a handler error), not as a missing handler.
    const auto start = std::chrono::steady_clock::now();
    const HandlerOutcome outcome =
        CallLuaHandlerOutcome(name.c_str(), std::move(argument), packet->length);
    const auto took = [start] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    };
    switch (outcome) {
    case HandlerOutcome::NotFound: return Dropped(DropCause::NoHandler, packet, name.c_str());
    case HandlerOutcome::Called:
        CountHandlerTime(took());
        CountNotification();
        return KESP_ACK_HANDLED;
    case HandlerOutcome::Raised:
        CountHandlerTime(took());
        CountNotification();
        return KESP_ACK_RAISED;
    case HandlerOutcome::NotPushed: CountNotification(); return KESP_ACK_RAISED;
    case HandlerOutcome::NoMemory: return Dropped(DropCause::OutOfMemory, packet);
    }
    return KESP_ACK_FAILED;
}

}  // namespace

uint32_t DispatchPacket(SharePacket* packet) {
    try {
        return DispatchCounted(packet);
    } catch (const std::bad_alloc&) {
        // Memory ran out outside the reader (the handler's name): the
        // handler was not called.
        return Dropped(DropCause::OutOfMemory, packet);
    }
}
