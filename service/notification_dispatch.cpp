/*
 * Turns channel events into Lua handler calls. A packet's JSON text gives the handler name through
 * its head and the argument through its body, and each way out of the packet path is counted.
 */
#include "service/notification_dispatch.h"

#include <string_view>
#include <utility>

#include "lua_bridge/call_lua_handler.h"
#include "service/dispatch_stats.h"
#include "value/value.h"

namespace {

constexpr std::string_view kNotifyPrefix = "zindle://notify/";

}  // namespace

std::string HandlerNameFromHead(const std::string& head) {
    const size_t position = head.find(kNotifyPrefix);
    if (position == std::string::npos) return std::string();
    return head.substr(position + kNotifyPrefix.size());
}

void DispatchDisconnect(DisconnectRecord*) {
    CountDisconnect();
    CallLuaHandler("OnDisconnect", Value());
}

void DispatchPacket(SharePacket* packet) {
    if (packet->isText == 0) return CountDroppedPacket(DropCause::NotText);
    // The text up to its first NUL, read in place (length -1) without a copy.
    Value document;
    document.FromBuffer(packet->text, -1, DocumentFormat::Json);
    const std::string name = HandlerNameFromHead(document.Member("head").AsString());
    if (name.empty()) return CountPacketWithoutName(packet->text);
    if (CallLuaHandler(name.c_str(), std::move(document.Member("body"))))
        CountNotification();
    else
        CountDroppedPacket(DropCause::NoHandler);
}
