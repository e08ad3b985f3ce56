// Wire format between a peer and the server (docs/wire-format.md).
//
// A connection starts with an 8-byte hello from the peer (magic, version)
// and an 8-byte greeting from the server (magic, status); then each packet
// is an 8-byte frame header (length, flags) followed by `length` bytes. All
// fields are 32-bit in host byte order: both ends run on the same machine.
#pragma once

#include <cstdint>
#include <cstring>

namespace kesp {

constexpr uint32_t kHelloMagic = 0x5053454Bu;  // "KESP" in memory on little-endian
constexpr uint32_t kProtocolVersion = 1;
constexpr uint32_t kAckProtocolVersion = 2;  // frames as in 1, and acknowledgements back
constexpr size_t kAnswerSize = 8;            // magic, version: the server speaks version 2
constexpr size_t kAckRecordSize = 16;        // outcome, zero, 64-bit number of the last packet covered
constexpr uint32_t kFlagText = 1u;
constexpr uint32_t kKnownFlags = kFlagText;
constexpr size_t kHelloSize = 8;
constexpr size_t kFrameHeaderSize = 8;
constexpr size_t kGreetingSize = 8;
// Greeting status.
constexpr uint32_t kGreetAccepted = 0;
constexpr uint32_t kGreetRefusedNoDescriptors = 1;  // the server is at its descriptor limit

inline void PutU32(unsigned char* at, uint32_t v) { std::memcpy(at, &v, 4); }
inline uint32_t GetU32(const unsigned char* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

// The hello a peer opens its connection with; version 2 asks for
// acknowledgements.
inline void PutHello(unsigned char (&hello)[kHelloSize], bool acks) {
    PutU32(hello, kHelloMagic);
    PutU32(hello + 4, acks ? kAckProtocolVersion : kProtocolVersion);
}

}  // namespace kesp
