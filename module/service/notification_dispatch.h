// Turns channel events into calls of the Lua handlers in VeskaService.
// Window thread only (they call into Lua). The caller keeps ownership of
// the packet and the record; nothing is kept between calls, so a handler
// that runs a message loop may cause nested dispatches.
#pragma once

#include <kespIPC.h>

#include <string>
#include <string_view>

// Calls VeskaService.OnDisconnect with nil; the record's reason is counted
// (a stalled peer).
void DispatchDisconnect(DisconnectRecord* record);

// Reads a text packet as a JSON notification {"head": "zindle://notify/<name>",
// "body": ...} and calls VeskaService[name] with the body. Does not free it.
// Returns what became of it, as a KESP_ACK_* outcome for its sender, and
// counts it once (dispatch_stats.h). Memory that runs out before the handler
// is called, anywhere (the reader, the name, the call's records, Lua while
// it pushes the body), drops it as DropCause::OutOfMemory
// (KESP_ACK_NO_MEMORY); nothing throws out of it.
uint32_t DispatchPacket(SharePacket* packet);

// Everything after the first "zindle://notify/" in head, taken whole; empty
// when head holds no such prefix.
std::string HandlerNameFromHead(std::string_view head);
