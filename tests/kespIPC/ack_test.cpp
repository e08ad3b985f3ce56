// Acknowledgements between a peer and a server in this process: asking for
// them of a server that speaks only version 1 or does not answer, records
// joined by outcome, what a peer learns when the server closes, and a peer
// that closes before its records come.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support.h"

using namespace kesptest;

namespace {

constexpr uint32_t kChannel = 33;

class Ack : public ::testing::Test {
protected:
    TempIpcDir dir;
};

// A server of version 1 as it behaves on the wire: it greets at once and
// ends the connection when it reads a hello of another version.
TEST_F(Ack, AServerOfVersionOneIsToldApartFromOneThatDoesNotAnswer) {
    ASSERT_EQ(mkdir(dir.ipc().c_str(), 0700), 0);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, dir.SocketPath(kChannel).c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    std::thread oldServer([listener] {
        int fd = accept(listener, nullptr, nullptr);
        const uint32_t greeting[2] = {0x5053454Bu, 0};
        (void)!write(fd, greeting, sizeof greeting);
        uint32_t hello[2] = {};
        (void)!read(fd, hello, sizeof hello);
        if (hello[1] != 1) close(fd);
    });
    EXPECT_EQ(ChannelConnectAcked(kChannel, 5000), 0u);
    EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_NO_ACKS) << ChannelLastError();
    oldServer.join();

    // Nobody accepts now: the connection waits in the backlog unanswered.
    EXPECT_EQ(ChannelConnectAcked(kChannel, 200), 0u);
    EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_TIMEOUT) << ChannelLastError();
    close(listener);
}

// The server's host acknowledges from another thread while the reading
// thread waits; the runs come in order and say each packet's outcome, and
// after the server closed, the peer is told so once it has read every record.
TEST_F(Ack, RunsGiveEachOutcomeInOrderAndEndWithTheClose) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ServerReading reading(server);
    ChannelHandle peer = ChannelConnectAcked(kChannel, 5000);
    ASSERT_NE(peer, 0u) << ChannelLastError();
    const uint32_t outcomes[] = {KESP_ACK_HANDLED, KESP_ACK_HANDLED, KESP_ACK_HANDLED, KESP_ACK_NO_HANDLER,
                                 KESP_ACK_RAISED,  KESP_ACK_RAISED,  KESP_ACK_HANDLED};
    for (size_t i = 0; i < std::size(outcomes); ++i) ASSERT_EQ(ChannelSendText(peer, "p"), 0) << ChannelLastError();
    // Taken and acknowledged on this thread, beside the reading one.
    size_t taken = 0;
    while (taken < std::size(outcomes)) {
        SharePacket* packet = nullptr;
        DisconnectRecord record;
        if (ChannelTakeEvent(server, &packet, &record) != KESP_EVENT_PACKET) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        EXPECT_NE(packet->ackWanted, 0u);
        ChannelAcknowledge(server, packet, outcomes[taken++]);
        DestroySharePacket(packet);
    }
    std::vector<uint32_t> seen;
    ChannelAck acks[8];
    while (seen.size() < std::size(outcomes)) {
        const int n = ChannelReadAcks(peer, acks, 8, 10000);
        ASSERT_GT(n, 0) << ChannelLastError();
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(acks[i].first, seen.size() + 1);
            for (uint64_t p = acks[i].first; p <= acks[i].last; ++p) seen.push_back(acks[i].outcome);
        }
    }
    EXPECT_EQ(seen, std::vector<uint32_t>(std::begin(outcomes), std::end(outcomes)));

    ASSERT_EQ(ChannelSendText(peer, "never handled"), 0);
    ChannelClose(server);
    reading.Stop();
    EXPECT_EQ(ChannelReadAcks(peer, acks, 8, 10000), -1);
    EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_CLOSED) << ChannelLastError();
    ChannelDestroy(peer);
    ChannelDestroy(server);
}

// A peer that asks for acknowledgements, sends more than the server's queue
// holds and closes at once: the records fail to reach it, yet every packet
// it sent is still read and handled before its departure is recorded.
// Whether a record's write meets the closed end while bytes are still
// unread is a race, so the test makes it a few times.
TEST_F(Ack, APeerThatClosesBeforeItsRecordsComeHasEveryPacketHandled) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ServerReading reading(server);
    const uint32_t sent = KESP_QUEUE_MAX_PACKETS + 2000;
    for (int round = 0; round < 16 && !HasFailure(); ++round) {
        ChannelHandle peer = ChannelConnectAcked(kChannel, 5000);
        ASSERT_NE(peer, 0u) << ChannelLastError();
        // Sent from its own thread: past the queue's bound the sends wait
        // until packets are taken below.
        std::atomic<uint32_t> sendFailures{0};
        std::thread sender([&] {
            for (uint32_t i = 0; i < sent; ++i)
                if (ChannelSendText(peer, "p") != 0) ++sendFailures;
            ChannelDestroy(peer);
        });
        uint32_t handled = 0;
        DisconnectRecord record{};
        bool gone = false;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!gone && std::chrono::steady_clock::now() < giveUp) {
            SharePacket* packet = nullptr;
            const int event = ChannelTakeEvent(server, &packet, &record);
            if (event == KESP_EVENT_PACKET) {
                ChannelAcknowledge(server, packet, KESP_ACK_HANDLED);
                DestroySharePacket(packet);
                ++handled;
            } else if (event == KESP_EVENT_DISCONNECT) {
                gone = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        sender.join();
        EXPECT_EQ(sendFailures, 0u);
        EXPECT_TRUE(gone);
        EXPECT_EQ(handled, sent) << "round " << round;
        EXPECT_EQ(record.packets, sent);
        EXPECT_NE(record.reason, KESP_DISCONNECT_TRUNCATED);
    }
    ChannelClose(server);
    reading.Stop();
    ChannelDestroy(server);
}

}  // namespace
