// What a channel handle refers to: a server channel or a peer connection.
#pragma once

namespace kesp {

struct ChannelObject {
    virtual ~ChannelObject() = default;
    virtual void Close() = 0;
};

}  // namespace kesp
