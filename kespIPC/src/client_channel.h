// The peer side of a channel: one connection that sends framed packets.
#pragma once

#include "channel_object.h"
#include "transport.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kesp {

class Client final : public ChannelObject {
public:
    Client(uint32_t number, std::unique_ptr<ClientTransport> transport)
        : number_(number), transport_(std::move(transport)) {}

    // Sends one packet; -1 with the last error set on failure. Packets of
    // concurrent senders never interleave.
    int Send(const void* data, uint32_t length, bool isText);
    void Close() override;

private:
    const uint32_t number_;
    const std::unique_ptr<ClientTransport> transport_;
    std::mutex sendMutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace kesp
