// ChannelSendBatch over real sockets: packets of a batch arrive one by one
// and in order, a batch is never split by another thread's sends, a refused
// batch leaves no trace, and a failed one says how much went whole.
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace kesptest;

namespace {

// The number is also spelled out in the error text "channel 33" that the last test compares, so
// the two have to change together.
constexpr uint32_t kChannel = 33;

struct OutPacket {
    std::string bytes;
    bool isText;
};

// The result borrows: each entry points into a string of `packets`, which must outlive it and stay
// unchanged. Adding a packet afterwards can reallocate the vector and move short strings, leaving
// the pointers dangling, so the callers fill the vector first and take the view last.
std::vector<ChannelOutPacket> View(const std::vector<OutPacket>& packets) {
    std::vector<ChannelOutPacket> out;
    for (const OutPacket& p : packets)
        out.push_back(ChannelOutPacket{p.bytes.data(), static_cast<uint32_t>(p.bytes.size()), p.isText ? 1 : 0});
    return out;
}

class BatchSend : public ::testing::Test {
protected:
    // GoogleTest builds a fixture object for each test, so the directory is new each time and the
    // tests can all use the same channel number.
    TempIpcDir dir;
};

// One batch from a child process: small packets past several 512-packet
// chunks, empty ones, binary ones with NUL bytes, and packets large enough
// that the kernel takes them in many partial writes.
TEST_F(BatchSend, EachPacketArrivesWholeAndInOrder) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    // The length is given because a string built from the bare literal would end at the first NUL,
    // as "a" instead of three bytes. The empty packet in front checks that a body of no bytes
    // still counts as a packet.
    std::vector<OutPacket> packets = {{"", true}, {std::string("a\0b", 3), false}};
    for (int i = 0; i < 1500; ++i) packets.push_back({"line " + std::to_string(i), i % 7 != 0});
    packets.push_back({std::string(300 * 1024, 'm'), true});
    packets.push_back({"", false});
    std::string max(KESP_MAX_PACKET_SIZE, '\0');
    // One byte in 4093 gets the low eight bits of its own offset: 0 at 0, 253 at 4093, 250 at
    // 8186. The step is just under 4096, so two pieces of that size that changed places would no
    // longer compare equal.
    for (size_t i = 0; i < max.size(); i += 4093) max[i] = static_cast<char>(i);
    packets.push_back({max, false});
    packets.push_back({"last", true});

    pid_t child = Fork([&packets] {
        ChannelHandle peer = ChannelConnect(kChannel);
        if (!peer) return 10;
        // Starts at a value that no call here should leave behind, so an out-parameter the library
        // did not write is told from a real 0. A null array with a count of 0 is an empty batch,
        // which succeeds.
        uint32_t sent = 99;
        if (ChannelSendBatch(peer, nullptr, 0, &sent) != 0 || sent != 0) return 11;
        const std::vector<ChannelOutPacket> view = View(packets);
        if (ChannelSendBatch(peer, view.data(), static_cast<uint32_t>(view.size()), &sent) != 0) return 12;
        if (sent != view.size()) return 13;
        ChannelDestroy(peer);
        return 0;
    });
    // Reading has to start before the child is waited for: its batch is over 16 MiB, far more than
    // a socket buffer holds by default, so the child can finish only while the server reads.
    for (size_t i = 0; i < packets.size(); ++i) {
        Received r = Next(server);
        ASSERT_EQ(r.code, KESP_EVENT_PACKET) << "packet " << i;
        ASSERT_TRUE(r.bytes == packets[i].bytes) << "packet " << i << " has other bytes";
        EXPECT_EQ(r.isText, packets[i].isText) << "packet " << i;
        // Numbers start at 1, and the empty batch used none up: the 1506 packets carry 1 to 1506,
        // and the disconnect record counts 1506 as well.
        EXPECT_EQ(r.sequence, i + 1);
    }
    Received gone = Next(server);
    ASSERT_EQ(gone.code, KESP_EVENT_DISCONNECT);
    EXPECT_EQ(gone.record.reason, static_cast<uint32_t>(KESP_DISCONNECT_CLOSED));
    EXPECT_EQ(gone.record.packets, packets.size());
    EXPECT_EQ(WaitChild(child), 0);
    ChannelDestroy(server);
}

// Batches on one thread, single sends on another, same handle: the single
// sends fall between batches, never inside one.
TEST_F(BatchSend, AnotherThreadsSendsNeverSplitABatch) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ChannelHandle peer = ChannelConnect(kChannel);
    ASSERT_NE(peer, 0u) << ChannelLastError();
    // A batch of 700 is longer than one 512-packet chunk, so a lock held just for a chunk would
    // let a single send in after packet 512. In all, 40 * 700 + 4000 = 32000 packets arrive.
    constexpr int kBatches = 40, kBatchSize = 700, kSingles = 4000;
    std::thread batcher([peer] {
        for (int b = 0; b < kBatches; ++b) {
            std::vector<OutPacket> packets;
            for (int i = 0; i < kBatchSize; ++i) packets.push_back({"A " + std::to_string(b) + " " + std::to_string(i), true});
            const std::vector<ChannelOutPacket> view = View(packets);
            EXPECT_EQ(ChannelSendBatch(peer, view.data(), kBatchSize, nullptr), 0) << ChannelLastError();
        }
    });
    std::thread single([peer] {
        for (int n = 0; n < kSingles; ++n) {
            const std::string text = "B " + std::to_string(n);
            EXPECT_EQ(ChannelSendText(peer, text.c_str()), 0) << ChannelLastError();
        }
    });
    // `batch` and `inBatch` name the batch packet that must come next, `singles` the next single
    // send. After "A 0 699" inBatch goes back to 0 and batch to 1, and a "B" packet may come just
    // there, at inBatch 0.
    int batch = 0, inBatch = 0, singles = 0;
    for (int k = 0; k < kBatches * kBatchSize + kSingles; ++k) {
        Received r = Next(server);
        ASSERT_EQ(r.code, KESP_EVENT_PACKET);
        if (r.bytes[0] == 'B') {
            ASSERT_EQ(inBatch, 0) << "a single send came inside batch " << batch << ": " << r.bytes;
            ASSERT_EQ(r.bytes, "B " + std::to_string(singles++));
        } else {
            ASSERT_EQ(r.bytes, "A " + std::to_string(batch) + " " + std::to_string(inBatch));
            if (++inBatch == kBatchSize) inBatch = 0, ++batch;
        }
    }
    batcher.join();
    single.join();
    EXPECT_EQ(batch, kBatches);
    EXPECT_EQ(singles, kSingles);
    ChannelDestroy(peer);
    ChannelDestroy(server);
}

// A batch with a packet that cannot go is refused whole before anything is
// sent: the next thing the server sees is a marker.
TEST_F(BatchSend, ARefusedBatchSendsNothing) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ChannelHandle peer = ChannelConnect(kChannel);
    ASSERT_NE(peer, 0u) << ChannelLastError();
    const char byte = 'x';
    // The third entry claims 16777217 bytes but points at one, so its size has to be refused
    // before the data is touched. The two good packets ahead of it would reach the server if the
    // check were made packet by packet while sending.
    const ChannelOutPacket tooLarge[] = {
        {"one", 3, 1}, {"two", 3, 1}, {&byte, KESP_MAX_PACKET_SIZE + 1, 1}, {"four", 4, 1}};
    const ChannelOutPacket noData[] = {{"one", 3, 1}, {nullptr, 5, 0}};
    const ChannelOutPacket atLimit[] = {{"ok", 2, 1}};
    struct Case {
        ChannelHandle handle;
        const ChannelOutPacket* packets;
        uint32_t count;
        int code;
        std::string error;
    } cases[] = {
        {peer, tooLarge, 4, KESP_ERROR_TOO_LARGE,
         "packets[2]: packet of 16777217 bytes is above the limit of 16777216 bytes; nothing of the batch was sent"},
        {peer, noData, 2, KESP_ERROR_INVALID, "packets[1]: no data given for a packet of 5 bytes; nothing of the batch was sent"},
        {peer, nullptr, 3, KESP_ERROR_INVALID, "no packets given for a batch of 3"},
        {server, atLimit, 1, KESP_ERROR_INVALID, "not a connected channel handle"},
        {0, atLimit, 1, KESP_ERROR_INVALID, "not a connected channel handle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        uint32_t sent = 99;
        EXPECT_EQ(ChannelSendBatch(c.handle, c.packets, c.count, &sent), -1);
        EXPECT_EQ(sent, 0u);
        EXPECT_EQ(ChannelLastErrorCode(), c.code);
        EXPECT_EQ(ChannelLastError(), c.error);
    }
    ASSERT_EQ(ChannelSendText(peer, "marker"), 0) << ChannelLastError();
    Received r = Next(server);
    ASSERT_EQ(r.code, KESP_EVENT_PACKET);
    EXPECT_EQ(r.bytes, "marker") << "a refused batch must leave no trace on the connection";
    ChannelDestroy(peer);
    ChannelDestroy(server);
}

// The server goes away before a batch, and in the middle of one that its
// full queue holds back: the batch fails with the reason, and the packets
// it counts as handed over include every packet the server received.
TEST_F(BatchSend, ServerGoneFailsTheBatchAndCountsWhatWentWhole) {
    // Six times the queue bound is meant to be more than the queue and the socket buffers take
    // together, so the sender is still inside the call when the server closes.
    std::vector<OutPacket> packets;
    for (uint32_t i = 0; i < 6 * KESP_QUEUE_MAX_PACKETS; ++i) packets.push_back({"packet " + std::to_string(i), true});
    const std::vector<ChannelOutPacket> view = View(packets);
    const auto count = static_cast<uint32_t>(view.size());
    {
        ChannelHandle server = ChannelCreate(kChannel);
        ASSERT_NE(server, 0u) << ChannelLastError();
        ChannelHandle peer = ChannelConnect(kChannel);
        ASSERT_NE(peer, 0u) << ChannelLastError();
        ChannelDestroy(server);
        uint32_t sent = 99;
        EXPECT_EQ(ChannelSendBatch(peer, view.data(), count, &sent), -1);
        EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_CLOSED) << ChannelLastError();
        EXPECT_EQ(ChannelLastError(), std::string("the server closed the connection (channel 33)"));
        EXPECT_EQ(sent, 0u);
        ChannelDestroy(peer);
    }
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    // Announces packets without taking any, so the queue fills to its bound and the batch stalls.
    // The loop ends when the wait returns another code, as it does after ChannelClose.
    std::thread listener([server] {
        while (ChannelWaitForEvent(server, 60000) == KESP_EVENT_PACKET) {
        }
    });
    std::atomic<uint32_t> sent{0};
    std::string error;
    std::thread sender([&] {
        ChannelHandle peer = ChannelConnect(kChannel);
        ASSERT_NE(peer, 0u) << ChannelLastError();
        uint32_t handedOver = 0;
        EXPECT_EQ(ChannelSendBatch(peer, view.data(), count, &handedOver), -1);
        error = ChannelLastError();
        sent = handedOver;
        ChannelDestroy(peer);
    });
    ChannelQueueStats stats{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ChannelGetQueueStats(server, &stats) && stats.queuedPackets < KESP_QUEUE_MAX_PACKETS &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(stats.queuedPackets, KESP_QUEUE_MAX_PACKETS) << "the queue never filled";
    ChannelClose(server);
    listener.join();
    sender.join();
    EXPECT_EQ(error, "the server closed the connection (channel 33)");

    uint32_t received = 0;
    SharePacket* packet = nullptr;
    DisconnectRecord record;
    for (; ChannelTakeEvent(server, &packet, &record) == KESP_EVENT_PACKET; ++received) {
        EXPECT_EQ(std::string(packet->text, packet->length), packets[received].bytes);
        DestroySharePacket(packet);
    }
    EXPECT_EQ(received, KESP_QUEUE_MAX_PACKETS);
    // The sender counts what it handed to the kernel, the server what it read, so packets still in
    // the socket make `sent` the larger of the two. Both are equal if nothing was under way at the
    // close.
    EXPECT_GE(sent.load(), received) << "a packet the server received was counted as not sent";
    EXPECT_LT(sent.load(), count);
    ChannelDestroy(server);
}

}  // namespace
