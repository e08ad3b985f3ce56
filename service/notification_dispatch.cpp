#include "service/notification_dispatch.h"

#include <string_view>
#include <utility>

#include "lua_bridge/call_lua_handler.h"
#include "value/value.h"

namespace {

constexpr std::string_view kNotifyPrefix = "zindle://notify/";

}  // namespace

std::string HandlerNameFromHead(const std::string& head) {
    const size_t position = head.find(kNotifyPrefix);
    if (position == std::string::npos) return std::string();
    return head.substr(position + kNotifyPrefix.size());
}

void DispatchDisconnect(DisconnectRecord*) { CallLuaHandler("OnDisconnect", Value()); }

void DispatchPacket(SharePacket* packet) {
    if (packet->isText == 0) return;
    // The text up to its first NUL, read in place (length -1) without a copy.
    Value document;
    document.FromBuffer(packet->text, -1, DocumentFormat::Json);
    // Only a String head can hold the prefix (other kinds read as "", a
    // number or "true"/"false"), so its text is searched in place.
    const Value& head = document.Member("head");
    if (head.Kind() != ValueKind::String) return;
    const std::string name = HandlerNameFromHead(head.Text());
    if (name.empty()) return;
    CallLuaHandler(name.c_str(), std::move(document.Member("body")));
}
