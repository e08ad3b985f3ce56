/*
 * Connects, sends and leaves as a peer; handle 0 means no connection, which makes a second Leave
 * do nothing.
 */
#include "channel_peer.h"

ChannelPeer::ChannelPeer(uint32_t number) : handle_(ChannelConnect(number)) {}

ChannelPeer::~ChannelPeer() { Leave(); }

bool ChannelPeer::Send(const std::string& text, bool isText) {
    return ChannelSend(handle_, text.data(), static_cast<uint32_t>(text.size()), isText ? 1 : 0) == 0;
}

void ChannelPeer::Leave() {
    if (handle_ == 0) return;
    ChannelDestroy(handle_);
    handle_ = 0;
}
