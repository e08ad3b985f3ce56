// A peer's send that fails in the middle of a packet, for a reason other
// than the server going (the kernel out of buffers, here). This test binary
// defines sendmsg itself, so the library's calls come here first: a fault
// armed with FailAfter lets that many more bytes through and then fails the
// next call with ENOBUFS, once; everything else goes to the C library's
// sendmsg.
#include "support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace {

std::atomic<long> g_allowedBytes{-1};  // -1: no fault armed

using SendmsgFn = ssize_t (*)(int, const msghdr*, int);

SendmsgFn RealSendmsg() {
    static const SendmsgFn real = reinterpret_cast<SendmsgFn>(dlsym(RTLD_NEXT, "sendmsg"));
    return real;
}

void FailAfter(long bytes) { g_allowedBytes.store(bytes); }

}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    const long allowed = g_allowedBytes.load();
    if (allowed < 0) return RealSendmsg()(fd, message, flags);
    if (allowed == 0) {
        g_allowedBytes.store(-1);
        errno = ENOBUFS;
        return -1;
    }
    // Only the allowed bytes go out: the caller sees a short write.
    msghdr shorter = *message;
    iovec pieces[64];
    size_t count = 0, left = static_cast<size_t>(allowed);
    for (size_t i = 0; i < message->msg_iovlen && count < 64 && left > 0; ++i) {
        pieces[count] = message->msg_iov[i];
        if (pieces[count].iov_len > left) pieces[count].iov_len = left;
        left -= pieces[count].iov_len;
        ++count;
    }
    shorter.msg_iov = pieces;
    shorter.msg_iovlen = count;
    const ssize_t n = RealSendmsg()(fd, &shorter, flags);
    if (n > 0) g_allowedBytes.store(allowed - n);
    return n;
}

namespace {

using namespace kesptest;

constexpr uint32_t kChannel = 33;
constexpr long kHeader = 8;

class CutSend : public ::testing::Test {
protected:
    void TearDown() override { FailAfter(-1); }
    TempIpcDir dir;
};

// Cut inside a packet, by ChannelSend or inside a batch: the call fails,
// the server gets the whole packets before the cut and then a truncated
// departure, never the next packet's bytes as the rest of the cut one, and
// later sends on the handle fail and say why. A failure with nothing of the
// packet out leaves the connection usable.
TEST_F(CutSend, AFailedSendThatCutAPacketClosesTheConnection) {
    const std::string a(300, 'a'), b(300, 'b'), c(300, 'c');
    struct Case {
        const char* name;
        bool batch;
        long allowed;        // bytes that go out before the failure
        uint32_t sentWhole;  // packets of the batch handed over whole
        bool cut;
    } cases[] = {
        {"send, cut in the body", false, kHeader + 100, 0, true},
        {"send, cut in the header", false, 3, 0, true},
        {"batch, cut in its second packet", true, kHeader + 300 + kHeader + 10, 1, true},
        {"send, nothing out", false, 0, 0, false},
        {"batch, cut between two packets", true, kHeader + 300, 1, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ChannelHandle server = ChannelCreate(kChannel);
        ASSERT_NE(server, 0u) << ChannelLastError();
        ChannelHandle peer = ChannelConnect(kChannel);
        ASSERT_NE(peer, 0u) << ChannelLastError();

        FailAfter(k.allowed);
        if (k.batch) {
            const ChannelOutPacket packets[3] = {{a.data(), 300, 0}, {b.data(), 300, 0}, {c.data(), 300, 0}};
            uint32_t sent = 99;
            EXPECT_EQ(ChannelSendBatch(peer, packets, 3, &sent), -1);
            EXPECT_EQ(sent, k.sentWhole);
        } else {
            EXPECT_EQ(ChannelSend(peer, a.data(), 300, 0), -1);
        }
        EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_SYSTEM) << ChannelLastError();
        EXPECT_NE(std::string(ChannelLastError()).find("No buffer space"), std::string::npos) << ChannelLastError();
        FailAfter(-1);

        const int after = ChannelSend(peer, "after", 5, 1);
        if (k.cut) {
            EXPECT_EQ(after, -1);
            EXPECT_EQ(std::string(ChannelLastError()),
                      "the connection to channel 33 was closed after a failed send cut a packet off");
        } else {
            EXPECT_EQ(after, 0) << ChannelLastError();
        }

        std::string expected[2] = {a, "after"};
        for (uint32_t i = 0; i < k.sentWhole; ++i) {
            Received r = Next(server);
            ASSERT_EQ(r.code, KESP_EVENT_PACKET);
            EXPECT_TRUE(r.bytes == expected[0]) << "a whole packet before the cut arrives as sent";
        }
        if (!k.cut) {
            Received r = Next(server);
            ASSERT_EQ(r.code, KESP_EVENT_PACKET);
            EXPECT_EQ(r.bytes, expected[1]);
            ChannelDestroy(peer);
        }
        Received gone = Next(server);
        ASSERT_EQ(gone.code, KESP_EVENT_DISCONNECT) << "got a packet of " << gone.bytes.size() << " bytes";
        EXPECT_EQ(gone.record.reason, static_cast<uint32_t>(k.cut ? KESP_DISCONNECT_TRUNCATED : KESP_DISCONNECT_CLOSED));
        if (k.cut) ChannelDestroy(peer);
        EXPECT_EQ(ChannelWaitForEvent(server, 50), KESP_EVENT_TIMEOUT);
        ChannelDestroy(server);
    }
}

}  // namespace
