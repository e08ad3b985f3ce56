// The sending side of the channel throughput benchmarks (Linux and
// Windows): one peer of channel number sends packets copies of payload,
// with ChannelSend when batch is 1, else with ChannelSendBatch of batch
// packets a call.
#pragma once

#include <kespIPC.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

inline void SendPackets(uint32_t number, const std::string& payload, int packets, int batch) {
    ChannelHandle peer = ChannelConnect(number);
    const ChannelOutPacket one{payload.data(), static_cast<uint32_t>(payload.size()), 1};
    const std::vector<ChannelOutPacket> many(static_cast<size_t>(batch), one);
    for (int i = 0; i < packets; i += batch) {
        if (batch == 1)
            ChannelSend(peer, payload.data(), static_cast<uint32_t>(payload.size()), 1);
        else
            ChannelSendBatch(peer, many.data(), static_cast<uint32_t>(std::min(batch, packets - i)), nullptr);
    }
    ChannelDestroy(peer);
}

}  // namespace bench
