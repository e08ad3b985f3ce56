// The public C API: each call finds its channel object by handle and never
// lets an exception cross into the caller.
#include "kespIPC.h"

#include "client_channel.h"
#include "handle_table.h"
#include "last_error.h"
#include "retired_packets.h"
#include "server_channel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

using kesp::Client;
using kesp::Server;
using kesp::SetLastError;

extern "C" {

// Returns 0 on failure with the last error set. 0 can never be a real handle, because the low 16
// bits hold the slot index plus one: the first handle of a fresh table is (1 << 16) | 1 = 65537.
ChannelHandle ChannelCreate(uint32_t number) {
    try {
        kesp::Failure error;
        auto transport = kesp::ServerTransport::Open(number, &error);
        if (!transport) {
            SetLastError(error);
            return 0;
        }
        // The table becomes the owner of the server. When it is full and gives 0, no reference is
        // left and the new server is destroyed before this call returns.
        ChannelHandle h = kesp::Table().Add(std::make_shared<Server>(number, std::move(transport)));
        if (h == 0) SetLastError(KESP_ERROR_SYSTEM, "too many open channels");
        return h;
    } catch (const std::exception& e) {
        SetLastError(KESP_ERROR_SYSTEM, std::string("cannot create channel: ") + e.what());
        return 0;
    }
}

int ChannelWaitForEvent(ChannelHandle handle, uint32_t timeoutMs) {
    try {
        // The local shared_ptr keeps the server alive through the wait, even when another thread
        // destroys the handle meanwhile.
        auto server = kesp::FindAs<Server>(handle);
        if (!server) return KESP_EVENT_INVALID;
        return server->WaitForEvent(timeoutMs);
    } catch (const std::exception& e) {
        SetLastError(KESP_ERROR_SYSTEM, std::string("wait failed: ") + e.what());
        return KESP_EVENT_INVALID;
    }
}

int ChannelTakeEvent(ChannelHandle handle, SharePacket** packet, DisconnectRecord* record) {
    try {
        // Both outputs are checked before the lookup, so a call lacking one leaves the queue as it
        // was.
        if (!packet || !record) return KESP_EVENT_INVALID;
        auto server = kesp::FindAs<Server>(handle);
        return server ? server->TakeEvent(packet, record) : KESP_EVENT_INVALID;
    } catch (const std::exception&) {
        return KESP_EVENT_INVALID;
    }
}

uint32_t ChannelTakeEvents(ChannelHandle handle, ChannelEvent* events, uint32_t maxEvents, uint32_t maxBytes) {
    try {
        // A 0 also comes back for an unknown handle or an exception, and the last error is not
        // touched in these cases.
        if (!events || maxEvents == 0) return 0;
        auto server = kesp::FindAs<Server>(handle);
        return server ? server->TakeEvents(events, maxEvents, maxBytes) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

SharePacket* ChannelGetRecvPacket(ChannelHandle handle) {
    try {
        auto server = kesp::FindAs<Server>(handle);
        return server ? server->TakePacket() : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The packet must not be used after this call: its memory is either freed or overwritten with a
// list link. Null is accepted and ignored.
void DestroySharePacket(SharePacket* packet) { kesp::RetirePacket(packet); }

bool ChannelGetDisconnect(ChannelHandle handle, DisconnectRecord* record) {
    try {
        auto server = kesp::FindAs<Server>(handle);
        return server && server->TakeDisconnect(record);
    } catch (const std::exception&) {
        return false;
    }
}

// The object stays in the table, so the handle still resolves until ChannelDestroy: a closed
// client still reports its sent count, while its sends fail with KESP_ERROR_CLOSED.
void ChannelClose(ChannelHandle handle) {
    try {
        if (handle == 0) return;
        if (auto object = kesp::Table().Find(handle)) object->Close();
    } catch (const std::exception&) {
    }
}

// Removal comes before Close, so no new call can find the object once it is closing. Removal also
// changes the slot's generation, which makes a second destroy of the same handle find nothing and
// do nothing.
void ChannelDestroy(ChannelHandle handle) {
    try {
        if (handle == 0) return;
        // The object itself goes when the last call still using it returns.
        if (auto object = kesp::Table().Remove(handle)) object->Close();
    } catch (const std::exception&) {
    }
}

bool ChannelGetQueueStats(ChannelHandle handle, ChannelQueueStats* stats) {
    try {
        auto server = kesp::FindAs<Server>(handle);
        if (!server || !stats) return false;
        server->Stats(stats);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

ChannelHandle Connect(uint32_t number, bool acks, uint32_t timeoutMs) {
    try {
        kesp::Failure error;
        // The transport takes a signed wait. Without the clamp 3000000000 would turn into
        // -1294967296; with it the wait is INT32_MAX ms, close to 25 days.
        const int waitMs = static_cast<int>(std::min<uint32_t>(timeoutMs, INT32_MAX));
        auto transport = kesp::ClientTransport::Connect(number, &error, acks, waitMs);
        if (!transport) {
            SetLastError(error);
            return 0;
        }
        // The transport and the Client must get the same acks flag: a Client built without it
        // refuses ReadAcks.
        ChannelHandle h = kesp::Table().Add(std::make_shared<Client>(number, std::move(transport), acks));
        if (h == 0) SetLastError(KESP_ERROR_SYSTEM, "too many open channels");
        return h;
    } catch (const std::exception& e) {
        SetLastError(KESP_ERROR_SYSTEM, std::string("cannot connect: ") + e.what());
        return 0;
    }
}

}  // namespace

ChannelHandle ChannelConnect(uint32_t number) { return Connect(number, false, 0); }

ChannelHandle ChannelConnectAcked(uint32_t number, uint32_t timeoutMs) { return Connect(number, true, timeoutMs); }

uint64_t ChannelPacketsSent(ChannelHandle handle) {
    try {
        auto client = kesp::FindAs<Client>(handle);
        return client ? client->PacketsSent() : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// Returns the number of runs stored, not of packets, since one run can cover many packets. 0 means
// that the time ran out or maxAcks was 0, and -1 is a failure with the last error set.
int ChannelReadAcks(ChannelHandle handle, ChannelAck* acks, uint32_t maxAcks, uint32_t timeoutMs) {
    try {
        auto client = kesp::FindAs<Client>(handle);
        if (!client) {
            SetLastError(KESP_ERROR_INVALID, "not a connected channel handle");
            return -1;
        }
        return client->ReadAcks(acks, maxAcks, timeoutMs);
    } catch (const std::exception& e) {
        SetLastError(KESP_ERROR_SYSTEM, std::string("reading acknowledgements failed: ") + e.what());
        return -1;
    }
}

void ChannelAcknowledge(ChannelHandle handle, const SharePacket* packet, uint32_t outcome) {
    // Packets whose sender wants no acknowledgement drop out before the table is locked, so a host
    // can call this for every packet it handles.
    if (!packet || !packet->ackWanted) return;
    try {
        if (auto server = kesp::FindAs<Server>(handle)) server->Acknowledge(*packet, outcome);
    } catch (const std::exception&) {
    }
}

bool ChannelStopIntake(ChannelHandle handle) {
    try {
        auto server = kesp::FindAs<Server>(handle);
        return server && server->StopIntake();
    } catch (const std::exception&) {
        return false;
    }
}

bool ChannelSetStallTimeout(ChannelHandle handle, uint32_t timeoutMs) {
    try {
        auto server = kesp::FindAs<Server>(handle);
        if (!server) return false;
        server->SetStallTimeout(timeoutMs);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

int ChannelSend(ChannelHandle handle, const void* data, uint32_t length, int isText) {
    try {
        // FindAs casts to the wanted type, so a server's handle fails here in the same way as a
        // stale one.
        auto client = kesp::FindAs<Client>(handle);
        if (!client) {
            SetLastError(KESP_ERROR_INVALID, "not a connected channel handle");
            return -1;
        }
        return client->Send(data, length, isText != 0);
    } catch (const std::exception& e) {
        SetLastError(KESP_ERROR_SYSTEM, std::string("send failed: ") + e.what());
        return -1;
    }
}

int ChannelSendBatch(ChannelHandle handle, const ChannelOutPacket* packets, uint32_t count, uint32_t* sent) {
    // Cleared before the lookup, so a bad handle or an exception there still leaves a defined
    // count of 0.
    if (sent) *sent = 0;
    try {
        auto client = kesp::FindAs<Client>(handle);
        if (!client) {
            SetLastError(KESP_ERROR_INVALID, "not a connected channel handle");
            return -1;
        }
        return client->SendBatch(packets, count, sent);
    } catch (const std::exception& e) {
        SetLastError(KESP_ERROR_SYSTEM, std::string("send failed: ") + e.what());
        return -1;
    }
}

int ChannelSendText(ChannelHandle handle, const char* text) {
    if (!text) {
        SetLastError(KESP_ERROR_INVALID, "no text given");
        return -1;
    }
    size_t length = std::strlen(text);
    // The check runs on the size_t, before the narrowing below: a text of 4294967301 bytes would
    // otherwise pass as 5. The terminating zero is not counted or sent, and an empty text goes out
    // as a packet of length 0.
    if (length > KESP_MAX_PACKET_SIZE) {
        SetLastError(KESP_ERROR_TOO_LARGE, "packet of " + std::to_string(length) + " bytes is above the limit of " +
                     std::to_string(KESP_MAX_PACKET_SIZE) + " bytes; nothing was sent");
        return -1;
    }
    return ChannelSend(handle, text, static_cast<uint32_t>(length), 1);
}

// The pointer leads into the calling thread's own string and holds only until that thread records
// another error. A successful call does not clear the text, so read it only after a failure.
const char* ChannelLastError(void) { return kesp::LastErrorText(); }

int ChannelLastErrorCode(void) { return static_cast<int>(kesp::LastErrorCode()); }

}  // extern "C"

