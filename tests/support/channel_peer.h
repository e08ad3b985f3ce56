// A peer process's side of a channel, in the test process.
#pragma once

#include <kespIPC.h>

#include <string>

class ChannelPeer {
public:
    explicit ChannelPeer(uint32_t number = KESP_NOTIFY_CHANNEL);
    ~ChannelPeer();
    ChannelPeer(const ChannelPeer&) = delete;
    ChannelPeer& operator=(const ChannelPeer&) = delete;

    bool Connected() const { return handle_ != 0; }
    bool Send(const std::string& text, bool isText = true);
    // Ends the connection; the server reports one disconnect.
    void Leave();

private:
    ChannelHandle handle_;
};
