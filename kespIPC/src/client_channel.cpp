/*
 * Sends length-prefixed packets over one connection and turns each failure into the last error
 * plus -1. Send writes header and data in one WriteAll call under sendMutex_, while Close takes no
 * lock, so it can shut the transport down under a sender that is blocked in that call.
 */
#include "client_channel.h"

#include "kespIPC.h"

#include "frame.h"
#include "last_error.h"

#include <string>

namespace kesp {

int Client::Send(const void* data, uint32_t length, bool isText) {
    if (length > KESP_MAX_PACKET_SIZE) {
        SetLastError("packet of " + std::to_string(length) + " bytes is above the limit of " +
                     std::to_string(KESP_MAX_PACKET_SIZE) + " bytes; nothing was sent");
        return -1;
    }
    if (length > 0 && !data) {
        SetLastError("no data given for a packet of " + std::to_string(length) + " bytes");
        return -1;
    }
    unsigned char header[kFrameHeaderSize];
    PutU32(header, length);
    PutU32(header + 4, isText ? kFlagText : 0u);
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (closed_.load()) {
        SetLastError("the connection to channel " + std::to_string(number_) + " was closed");
        return -1;
    }
    std::string error;
    if (!transport_->WriteAll(header, sizeof header, data, length, &error)) {
        SetLastError(error + " (channel " + std::to_string(number_) + ")");
        return -1;
    }
    return 0;
}

void Client::Close() {
    // The exchange lets just the first of several Close calls reach the transport.
    if (!closed_.exchange(true)) transport_->Shutdown();
}

}  // namespace kesp
