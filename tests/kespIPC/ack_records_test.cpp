// Which packets an acknowledgement record covers: the host's outcomes noted
// out of order still reach each packet, and a peer whose stream ended (it
// shut its sending side, or sent a bad frame) gets every record it is owed
// before the server closes the connection.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

using namespace kesptest;

namespace {

constexpr uint32_t kChannel = 33;
constexpr int kLimitMs = 20000;  // liveness only: the suites run under sanitizers on busy cores

class AckRecords : public ::testing::Test {
protected:
    TempIpcDir dir;
};

// Takes the next packet on this thread (the reading thread waits beside it).
SharePacket* TakePacket(ChannelHandle server) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (std::chrono::steady_clock::now() < giveUp) {
        SharePacket* packet = nullptr;
        DisconnectRecord record;
        const int event = ChannelTakeEvent(server, &packet, &record);
        if (event == KESP_EVENT_PACKET) return packet;
        EXPECT_NE(event, KESP_EVENT_DISCONNECT) << "a departure before the packet";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no packet came";
    return nullptr;
}

DisconnectRecord TakeDisconnect(ChannelHandle server) {
    DisconnectRecord record{};
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (std::chrono::steady_clock::now() < giveUp) {
        SharePacket* packet = nullptr;
        const int event = ChannelTakeEvent(server, &packet, &record);
        if (event == KESP_EVENT_DISCONNECT) return record;
        EXPECT_NE(event, KESP_EVENT_PACKET) << "a packet after the last one";
        if (event == KESP_EVENT_PACKET) DestroySharePacket(packet);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no departure came";
    return record;
}

// Reads runs until packet `through` is covered: one outcome per packet.
std::vector<uint32_t> OutcomesThrough(ChannelHandle peer, uint64_t through) {
    std::vector<uint32_t> outcomes;
    ChannelAck acks[16];
    while (outcomes.size() < through) {
        const int n = ChannelReadAcks(peer, acks, 16, kLimitMs);
        if (n <= 0) {
            ADD_FAILURE() << "after " << outcomes.size() << " outcomes: " << ChannelLastError();
            break;
        }
        for (int i = 0; i < n; ++i)
            for (uint64_t p = acks[i].first; p <= acks[i].last; ++p) outcomes.push_back(acks[i].outcome);
    }
    return outcomes;
}

// The host finishes packets in another order than it took them (a handler
// that runs the message loop finishes after the packets handled inside it):
// each packet still gets its own outcome, and no record covers a packet
// before every packet ahead of it has its outcome.
TEST_F(AckRecords, OutcomesNotedOutOfOrderReachTheirOwnPackets) {
    const std::vector<uint32_t> outcomes = {KESP_ACK_RAISED,     KESP_ACK_HANDLED, KESP_ACK_HANDLED,
                                            KESP_ACK_NO_HANDLER, KESP_ACK_RAISED,  KESP_ACK_HANDLED};
    struct Case {
        const char* name;
        std::vector<int> order;  // packet numbers, in the order the host acknowledges them
    };
    const Case cases[] = {
        {"in order", {1, 2, 3, 4, 5, 6}},
        {"nested once: 1 ends after 2", {2, 1, 3, 4, 5, 6}},
        {"reversed", {6, 5, 4, 3, 2, 1}},
        {"pairs swapped", {2, 1, 4, 3, 6, 5}},
        {"the first last", {2, 3, 4, 5, 6, 1}},
        {"twice nested", {3, 2, 1, 6, 5, 4}},
    };
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ServerReading reading(server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelHandle peer = ChannelConnectAcked(kChannel, kLimitMs);
        ASSERT_NE(peer, 0u) << ChannelLastError();
        std::vector<SharePacket*> packets;
        for (size_t i = 1; i <= outcomes.size(); ++i) {
            ASSERT_EQ(ChannelSendText(peer, std::to_string(i).c_str()), 0) << ChannelLastError();
            SharePacket* packet = TakePacket(server);
            ASSERT_NE(packet, nullptr);
            EXPECT_EQ(packet->peerSequence, ChannelPacketsSent(peer)) << "stamped with the sender's number";
            EXPECT_EQ(std::string(packet->text, packet->length), std::to_string(i));
            packets.push_back(packet);
        }
        bool firstDone = false;
        for (int number : c.order) {
            ChannelAcknowledge(server, packets[number - 1], outcomes[number - 1]);
            firstDone = firstDone || number == 1;
            if (!firstDone) {
                // Packet 1 has no outcome yet: nothing may be told.
                ChannelAck early;
                EXPECT_EQ(ChannelReadAcks(peer, &early, 1, 0), 0) << "packet " << early.last << " told too early";
            }
        }
        for (SharePacket* packet : packets) DestroySharePacket(packet);
        EXPECT_EQ(OutcomesThrough(peer, outcomes.size()), outcomes);
        ChannelDestroy(peer);
        TakeDisconnect(server);
    }
    ChannelClose(server);
    reading.Stop();
    ChannelDestroy(server);
}

// A host thread that takes every event and acknowledges each packet as
// handled at once; keeps the departures it took.
class AcknowledgingHost {
public:
    explicit AcknowledgingHost(ChannelHandle server)
        : server_(server), thread_([this] {
              while (!stop_) {
                  SharePacket* packet = nullptr;
                  DisconnectRecord record;
                  const int event = ChannelTakeEvent(server_, &packet, &record);
                  if (event == KESP_EVENT_PACKET) {
                      ChannelAcknowledge(server_, packet, KESP_ACK_HANDLED);
                      DestroySharePacket(packet);
                  } else if (event == KESP_EVENT_DISCONNECT) {
                      std::lock_guard<std::mutex> lock(mutex_);
                      departures_.push_back(record);
                  } else {
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  }
              }
          }) {}
    ~AcknowledgingHost() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<DisconnectRecord> Departures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return departures_;
    }

private:
    const ChannelHandle server_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<DisconnectRecord> departures_;
    std::thread thread_;
};

struct Record {
    uint32_t outcome;
    uint64_t through;
};

// What a raw version-2 peer reads after the greeting and the answer: the
// records, until the server ends the stream (ended) or the limit passes.
struct Reading {
    std::vector<Record> records;
    bool ended = false;
    std::string failure;
};

Reading ReadRecords(int fd, int limitMs) {
    Reading r;
    std::string bytes;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // A server that closes with bytes of ours unread resets the
        // connection once we have read what it wrote: an end as well.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            r.ended = true;
            break;
        }
        if (n < 0) {
            r.failure = std::strerror(errno);
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    const std::string start = "KESP" + std::string(4, '\0') + "KESP" + std::string("\x02\0\0\0", 4);
    if (bytes.compare(0, start.size(), start) != 0) {
        r.failure = "no greeting and answer";
        return r;
    }
    for (size_t at = start.size(); at + 16 <= bytes.size(); at += 16) {
        Record record;
        std::memcpy(&record.outcome, bytes.data() + at, 4);
        std::memcpy(&record.through, bytes.data() + at + 8, 8);
        r.records.push_back(record);
    }
    if ((bytes.size() - start.size()) % 16 != 0) r.failure = "a record cut short";
    return r;
}

// A peer shuts its sending side after its last frame (or sends a bad frame
// and does so) and waits for its records: it gets one for every packet it
// sent whole, then the end of the stream.
TEST_F(AckRecords, APeerWhoseStreamEndedGetsEveryRecordThenTheClose) {
    struct Case {
        const char* name;
        uint32_t notes;
        std::string tail;  // after the notes, before the shutdown
        uint32_t reason;
    };
    const Case cases[] = {
        {"half-close after 10", 10, "", KESP_DISCONNECT_CLOSED},
        {"half-close after 20000", 20000, "", KESP_DISCONNECT_CLOSED},
        {"a flag bit of no meaning", 1, FrameHeader(3, 0x10) + "bad", KESP_DISCONNECT_MALFORMED},
        {"a length above the limit", 1, FrameHeader(KESP_MAX_PACKET_SIZE + 1, 1), KESP_DISCONNECT_OVERSIZE},
        {"cut in a header", 1, FrameHeader(3, 1).substr(0, 5), KESP_DISCONNECT_TRUNCATED},
        {"cut in a frame", 1, FrameHeader(30, 1) + "12345", KESP_DISCONNECT_TRUNCATED},
    };
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ServerReading reading(server);
    AcknowledgingHost host(server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(dir.SocketPath(kChannel));
        // Sent from its own thread: past the queue's bound the writes wait
        // until the host takes packets, while this thread reads records.
        std::thread sender([&] {
            std::string all = Hello(2);
            for (uint32_t i = 0; i < c.notes; ++i) all += Frame("p");
            peer.Write(all + c.tail);
            shutdown(peer.fd(), SHUT_WR);
        });
        const Reading r = ReadRecords(peer.fd(), kLimitMs);
        sender.join();
        EXPECT_EQ(r.failure, "");
        EXPECT_TRUE(r.ended) << "the server never closed the connection";
        const uint64_t through = r.records.empty() ? 0 : r.records.back().through;
        EXPECT_EQ(through, c.notes) << (r.records.empty() ? "no record came" : "");
        for (const Record& record : r.records) EXPECT_EQ(record.outcome, KESP_ACK_HANDLED);
        std::printf("%s: %zu records, the last through %llu\n", c.name, r.records.size(),
                    static_cast<unsigned long long>(through));
        // Its departure came after its packets, with the reason.
        const size_t departed = static_cast<size_t>(&c - cases) + 1;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
        while (host.Departures().size() < departed && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::vector<DisconnectRecord> gone = host.Departures();
        ASSERT_EQ(gone.size(), departed);
        EXPECT_EQ(gone.back().reason, c.reason);
        EXPECT_EQ(gone.back().packets, c.notes);
    }
    host.Stop();
    ChannelClose(server);
    reading.Stop();
    ChannelDestroy(server);
}

// While the host has not acknowledged a departed peer's packets, its
// connection waits: not read, not counted as connected, no end yet. The
// records come as the host acknowledges, then the end. A close of the
// channel ends a connection that still waits.
TEST_F(AckRecords, ADepartedPeerWaitsForItsRecordsUntilTheHostOrTheCloseEndsIt) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ServerReading reading(server);
    RawPeer peer(dir.SocketPath(kChannel));
    peer.Write(Hello(2) + Frame("1") + Frame("2") + Frame("3"));
    ASSERT_EQ(shutdown(peer.fd(), SHUT_WR), 0);
    std::vector<SharePacket*> packets;
    for (int i = 0; i < 3; ++i) packets.push_back(TakePacket(server));
    ASSERT_EQ(std::count(packets.begin(), packets.end(), nullptr), 0);
    EXPECT_EQ(TakeDisconnect(server).reason, static_cast<uint32_t>(KESP_DISCONNECT_CLOSED));
    ChannelQueueStats stats;
    ASSERT_TRUE(ChannelGetQueueStats(server, &stats));
    EXPECT_EQ(stats.connectedPeers, 0u);
    Reading waiting = ReadRecords(peer.fd(), 300);
    EXPECT_FALSE(waiting.ended) << "closed before its records went out";
    EXPECT_TRUE(waiting.records.empty());

    // Packet 1 raised and ends last, as a handler that ran the loop would.
    ChannelAcknowledge(server, packets[2], KESP_ACK_HANDLED);
    ChannelAcknowledge(server, packets[1], KESP_ACK_HANDLED);
    ChannelAcknowledge(server, packets[0], KESP_ACK_RAISED);
    for (SharePacket* packet : packets) DestroySharePacket(packet);
    // The greeting and answer were read above: the records follow.
    std::string bytes;
    char buffer[256];
    for (;;) {
        pollfd p{peer.fd(), POLLIN, 0};
        ASSERT_GT(poll(&p, 1, kLimitMs), 0) << "no end came";
        const ssize_t n = recv(peer.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ASSERT_EQ(bytes.size(), 32u);
    uint32_t outcome[2];
    uint64_t through[2];
    for (int i = 0; i < 2; ++i) {
        std::memcpy(&outcome[i], bytes.data() + 16 * i, 4);
        std::memcpy(&through[i], bytes.data() + 16 * i + 8, 8);
    }
    EXPECT_EQ(outcome[0], static_cast<uint32_t>(KESP_ACK_RAISED));
    EXPECT_EQ(through[0], 1u);
    EXPECT_EQ(outcome[1], static_cast<uint32_t>(KESP_ACK_HANDLED));
    EXPECT_EQ(through[1], 3u);

    // Never acknowledged: the close of the channel ends the connection.
    RawPeer left(dir.SocketPath(kChannel));
    left.Write(Hello(2) + Frame("4"));
    ASSERT_EQ(shutdown(left.fd(), SHUT_WR), 0);
    DestroySharePacket(TakePacket(server));
    TakeDisconnect(server);
    ChannelClose(server);
    const Reading closed = ReadRecords(left.fd(), kLimitMs);
    EXPECT_TRUE(closed.ended);
    EXPECT_TRUE(closed.records.empty());
    reading.Stop();
    ChannelDestroy(server);
}

// A stop that has read everything (ChannelStopIntake, then
// KESP_EVENT_CLOSED) leaves no reading pass to write records: the host's
// outcomes still reach the peer at once, not only at ChannelClose.
TEST_F(AckRecords, OutcomesNotedAfterAFinishedStopGoOutBeforeTheClose) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    auto reading = std::make_unique<ServerReading>(server);
    ChannelHandle peer = ChannelConnectAcked(kChannel, kLimitMs);
    ASSERT_NE(peer, 0u) << ChannelLastError();
    for (const char* text : {"1", "2", "3"}) ASSERT_EQ(ChannelSendText(peer, text), 0) << ChannelLastError();
    std::vector<SharePacket*> packets;
    for (int i = 0; i < 3; ++i) packets.push_back(TakePacket(server));
    ASSERT_EQ(std::count(packets.begin(), packets.end(), nullptr), 0);
    reading.reset();
    ASSERT_TRUE(ChannelStopIntake(server));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (ChannelWaitForEvent(server, 50) != KESP_EVENT_CLOSED)
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the stop never finished";

    ChannelAcknowledge(server, packets[0], KESP_ACK_HANDLED);
    ChannelAcknowledge(server, packets[1], KESP_ACK_RAISED);
    ChannelAcknowledge(server, packets[2], KESP_ACK_RAISED);
    for (SharePacket* packet : packets) DestroySharePacket(packet);
    const std::vector<uint32_t> expected = {KESP_ACK_HANDLED, KESP_ACK_RAISED, KESP_ACK_RAISED};
    EXPECT_EQ(OutcomesThrough(peer, 3), expected);
    ChannelClose(peer);
    ChannelDestroy(peer);
    ChannelClose(server);
    ChannelDestroy(server);
}

}  // namespace
