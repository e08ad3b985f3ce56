#include "notification_dispatch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

}  // namespace

std::string HandlerNameFromHead(std::string_view head) {
    const size_t position = head.find(kNotifyPrefix);
    if (position == std::string_view::npos) return std::string();
    return std::string(head.substr(position + kNotifyPrefix.size()));
}

void DispatchDisconnect(DisconnectRecord*) {
    CountDisconnect();
    CallLuaHandler("OnDisconnect", Value());
}

void DispatchPacket(SharePacket* packet) {
    if (packet->isText == 0) return CountDroppedPacket(DropCause::NotText);
    // The text up to its first NUL, read in place (length -1) without a copy.
    // The document is built once and then only read, so its Arrays go into
    // one arena sized from the text: a few allocations instead of one per
    // member, and no frees of their own.
    Value document;
    {
        struct CreatorShare {
            DecodeArena* arena;
            ~CreatorShare() { arena->Release(); }
        } share{DecodeArena::Create(ArenaBlockFor(packet->length))};
        ScopedDecodeArena scope(share.arena);
        FromBuffer(document, packet->text, -1, DocumentFormat::Json);
    }
    // Only a String head can hold the prefix (other kinds read as "", a
    // number or "true"/"false"), so its text is searched in place.
    const Value& head = document.Member("head");
    if (head.Kind() != ValueKind::String) return CountPacketWithoutName(packet->text);
    const std::string name = HandlerNameFromHead(head.Text());
    if (name.empty()) return CountPacketWithoutName(packet->text);
    // A handler whose argument could not be pushed is counted as a
    // notification that failed (a handler error), not as a missing handler.
    if (CallLuaHandlerOutcome(name.c_str(), std::move(document.Member("body"))) == HandlerOutcome::NotFound)
        CountDroppedPacket(DropCause::NoHandler);
    else
        CountNotification();
}
