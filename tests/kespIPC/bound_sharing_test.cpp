// The byte bound of a server's queue shared among its peers: a slow sender
// or peers that hold the bound with unfinished packets must not keep the
// others out, new connections and small notes included, and the memory
// stays within the stated worst case.
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kesptest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kChannel = 33;
constexpr uint64_t kWorstCase =
    uint64_t{KESP_QUEUE_MAX_BYTES} + KESP_MAX_PACKET_SIZE + KESP_QUEUE_RESERVE_BYTES;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Writes all bytes; false once the server closed (no test failure: the
// end of a test closes the server under blocked writers).
bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Waits until the server has read every byte written on fd (the socket
// holds none unread); false when that took longer than `limit`.
bool UntilRead(int fd, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int unread = 0;
        if (ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

ChannelQueueStats Stats(ChannelHandle server) {
    ChannelQueueStats stats{};
    EXPECT_TRUE(ChannelGetQueueStats(server, &stats));
    return stats;
}

// A host as veska-host runs one: a listener thread that waits on the
// channel (and so reads the peers), and a taking thread that takes the
// events, acknowledges the packets that ask for it and spends handleMs on
// each packet of bigAt bytes or more. Both end when the object goes.
class Host {
public:
    Host(ChannelHandle server, uint32_t handleMs, uint32_t bigAt = KESP_MAX_PACKET_SIZE)
        : server_(server), handleMs_(handleMs), bigAt_(bigAt) {
        listener_ = std::thread([this] {
            pthread_getcpuclockid(pthread_self(), &listenerClock_);
            clockSet_ = true;
            while (!stop_) ChannelWaitForEvent(server_, 50);
        });
        taker_ = std::thread([this] { Take(); });
    }
    ~Host() {
        stop_ = true;
        listener_.join();
        taker_.join();
    }
    uint32_t Big() const { return big_.load(); }
    // CPU time the listener thread (the server's reading) has used so far.
    double ListenerCpuS() const {
        while (!clockSet_) std::this_thread::yield();
        timespec t{};
        clock_gettime(listenerClock_, &t);
        return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
    }

private:
    void Take() {
        while (!stop_) {
            SharePacket* packet = nullptr;
            DisconnectRecord record;
            const int code = ChannelTakeEvent(server_, &packet, &record);
            if (code == KESP_EVENT_TIMEOUT) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (code != KESP_EVENT_PACKET) continue;
            if (packet->length >= bigAt_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(handleMs_));
                ++big_;
            }
            if (packet->ackWanted) ChannelAcknowledge(server_, packet, KESP_ACK_HANDLED);
            DestroySharePacket(packet);
        }
    }

    const ChannelHandle server_;
    const uint32_t handleMs_, bigAt_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> big_{0};
    std::atomic<bool> clockSet_{false};
    clockid_t listenerClock_{};
    std::thread listener_, taker_;
};

// A version-2 peer that connects, sends one note and waits for its
// acknowledgement: how long the answer to its hello and the record took.
struct Canary {
    bool answered = false, acked = false;
    double handshakeS = 0, ackS = 0;
};
Canary SendCanary(size_t noteSize) {
    Canary c;
    const auto start = Clock::now();
    ChannelHandle h = ChannelConnectAcked(kChannel, 10000);
    c.handshakeS = Since(start);
    if (!h) return c;
    c.answered = true;
    const std::string note(noteSize, 'c');
    if (ChannelSend(h, note.data(), static_cast<uint32_t>(note.size()), 1) == 0) {
        ChannelAck ack{};
        c.acked = ChannelReadAcks(h, &ack, 1, 10000) == 1 && ack.last == 1 && ack.outcome == KESP_ACK_HANDLED;
    }
    c.ackS = Since(start);
    ChannelDestroy(h);
    return c;
}

// The server of a test, destroyed after everything declared later.
struct OwnedServer {
    ChannelHandle handle = ChannelCreate(kChannel);
    ~OwnedServer() {
        if (handle) ChannelDestroy(handle);
    }
};

class BoundSharing : public ::testing::Test {
protected:
    TempIpcDir dir;
};

// A 1 MiB packet trickled a byte every 200 ms beside three 16 MiB notes
// that together overrun the bound, with a host that spends a while on each
// big note. The big notes arrive within seconds, a version-2 peer that
// comes while the bound is reached is answered and its note acknowledged,
// the trickled bytes go on being read, and the memory stays within the
// worst case.
TEST_F(BoundSharing, ATricklingSenderHoldsBackNeitherBigSendersNorNewPeers) {
    OwnedServer owned;
    const ChannelHandle server = owned.handle;
    ASSERT_NE(server, 0u) << ChannelLastError();
    Host host(server, 300);

    std::atomic<bool> stopTrickle{false};
    std::atomic<uint32_t> trickled{0};
    std::atomic<double> slowestByteS{0};
    RawPeer trickler(dir.SocketPath(kChannel));
    std::thread trickle([&] {
        const std::string first = Hello() + FrameHeader(1024 * 1024, 1) + "t";
        if (!SendAll(trickler.fd(), first.data(), first.size()) || !UntilRead(trickler.fd(), std::chrono::seconds(10)))
            return;
        while (!stopTrickle) {
            const auto sent = Clock::now();
            if (!SendAll(trickler.fd(), "t", 1)) return;
            UntilRead(trickler.fd(), std::chrono::seconds(10));
            slowestByteS = std::max(slowestByteS.load(), Since(sent));
            ++trickled;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    struct Cleanup {
        ChannelHandle server;
        std::atomic<bool>& stop;
        std::thread& trickle;
        std::vector<std::thread>& senders;
        RawPeer& trickler;
        ~Cleanup() {
            stop = true;
            trickle.join();
            trickler.Close();
            ChannelClose(server);  // ends sends that are still blocked
            for (std::thread& t : senders) t.join();
        }
    };
    constexpr int kBig = 3;
    std::atomic<int> sendsDone{0};
    std::atomic<double> slowestSendS{0};
    Clock::time_point start;
    std::vector<std::thread> senders;
    Cleanup cleanup{server, stopTrickle, trickle, senders, trickler};
    // The trickled packet is the oldest unfinished one, with room for its
    // next bytes.
    for (auto until = Clock::now() + std::chrono::seconds(10); trickled < 1 && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(trickled.load(), 1u) << "the trickled bytes were never read";

    start = Clock::now();
    for (int k = 0; k < kBig; ++k)
        senders.emplace_back([&, k] {
            ChannelHandle h = ChannelConnect(kChannel);
            if (!h) return;
            const std::string note(KESP_MAX_PACKET_SIZE, static_cast<char>('a' + k));
            if (ChannelSend(h, note.data(), KESP_MAX_PACKET_SIZE, 1) == 0) {
                slowestSendS = std::max(slowestSendS.load(), Since(start));
                ++sendsDone;
            }
            ChannelDestroy(h);
        });
    for (auto until = Clock::now() + std::chrono::seconds(10);
         Stats(server).maxQueuedBytes < KESP_QUEUE_MAX_BYTES && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(Stats(server).maxQueuedBytes, KESP_QUEUE_MAX_BYTES) << "the big notes never reached the bound";

    const Canary canary = SendCanary(100);
    std::printf("canary: handshake answered after %.3f s, note acknowledged after %.3f s\n", canary.handshakeS,
                canary.ackS);
    EXPECT_TRUE(canary.answered) << "the version-2 hello was not answered within 10 s";
    EXPECT_TRUE(canary.acked) << "the canary's note was not acknowledged within 10 s";
    EXPECT_LT(canary.ackS, 5.0);

    for (auto until = start + std::chrono::seconds(10); host.Big() < kBig && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double delivered = Since(start);
    std::printf("big notes: %u of %d delivered after %.3f s, sends done after %.3f s\n", host.Big(), kBig,
                delivered, slowestSendS.load());
    EXPECT_EQ(host.Big(), static_cast<uint32_t>(kBig)) << "the big notes were held back";
    EXPECT_EQ(sendsDone.load(), kBig);

    const uint32_t before = trickled;
    for (auto until = Clock::now() + std::chrono::seconds(5); trickled < before + 2 && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(trickled.load(), before + 2) << "the trickled bytes are no longer read";
    std::printf("trickled bytes read: %u, the slowest after %.3f s\n", trickled.load(), slowestByteS.load());
    EXPECT_LT(slowestByteS.load(), 3.0) << "a trickled byte waited unread";
    EXPECT_LE(Stats(server).maxQueuedBytes, kWorstCase);
}

// Three peers each send 11 MiB of a 16 MiB packet and then hang, with the
// stall cut off: their unfinished packets hold the bound for good. New
// version-2 peers are still answered and their small notes (a one-liner,
// and the largest that the reserve takes) read and acknowledged; a big
// packet that waits for room leaves the reader asleep, not spinning.
TEST_F(BoundSharing, PeersHoldingTheBoundLetHandshakesAndSmallNotesThrough) {
    OwnedServer owned;
    const ChannelHandle server = owned.handle;
    ASSERT_NE(server, 0u) << ChannelLastError();
    ASSERT_TRUE(ChannelSetStallTimeout(server, 0));
    Host host(server, 0);

    constexpr size_t kHeld = 11 * 1024 * 1024;
    const std::string held = Hello() + FrameHeader(KESP_MAX_PACKET_SIZE, 1) + std::string(kHeld, 'h');
    // Sends a 1 MiB packet once the bound is held.
    const std::string big = Hello() + Frame(std::string(1024 * 1024, 'w'));
    RawPeer waiting(dir.SocketPath(kChannel));
    std::vector<std::unique_ptr<RawPeer>> holders;
    std::vector<std::thread> writers;
    for (int k = 0; k < 3; ++k) {
        holders.push_back(std::make_unique<RawPeer>(dir.SocketPath(kChannel)));
        writers.emplace_back([&, fd = holders.back()->fd()] { SendAll(fd, held.data(), held.size()); });
    }
    struct Cleanup {
        ChannelHandle server;
        std::vector<std::thread>& writers;
        ~Cleanup() {
            ChannelClose(server);  // ends writes that are still blocked
            for (std::thread& t : writers) t.join();
        }
    } cleanup{server, writers};
    for (auto until = Clock::now() + std::chrono::seconds(20);
         Stats(server).unfinishedBytes < KESP_QUEUE_MAX_BYTES && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(Stats(server).unfinishedBytes, KESP_QUEUE_MAX_BYTES) << "the holders never filled the bound";

    const struct {
        const char* name;
        size_t size;
    } cases[] = {{"one-liner", 40}, {"largest small note", 64 * 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Canary canary = SendCanary(c.size);
        std::printf("%s: handshake answered after %.3f s, note acknowledged after %.3f s\n", c.name,
                    canary.handshakeS, canary.ackS);
        EXPECT_TRUE(canary.answered) << "the version-2 hello was not answered within 10 s";
        EXPECT_TRUE(canary.acked) << "the note was not acknowledged within 10 s";
        EXPECT_LT(canary.ackS, 5.0);
    }
    EXPECT_GE(Stats(server).unfinishedBytes, KESP_QUEUE_MAX_BYTES) << "the holders are still there";

    writers.emplace_back([&] { SendAll(waiting.fd(), big.data(), big.size()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpuBefore = host.ListenerCpuS();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu = host.ListenerCpuS() - cpuBefore;
    std::printf("reading thread CPU over 1 s with a packet waiting for room: %.3f s\n", cpu);
    EXPECT_LT(cpu, 0.2) << "the reader spins on a peer it cannot serve";
    EXPECT_LE(Stats(server).maxQueuedBytes, kWorstCase);
}

// A host that takes nothing, with its queue full of 1 MiB packets: small
// notes of another peer are still read, into the reserve, until it is full
// and no further; once the host takes them, everything arrives in order.
TEST_F(BoundSharing, SmallNotesFillTheReserveAndNoMoreWhileTheHostTakesNothing) {
    OwnedServer owned;
    const ChannelHandle server = owned.handle;
    ASSERT_NE(server, 0u) << ChannelLastError();
    std::atomic<bool> stop{false};
    std::thread listener([&] {
        while (!stop) ChannelWaitForEvent(server, 50);
    });
    struct Cleanup {
        ChannelHandle server;
        std::atomic<bool>& stop;
        std::thread& listener;
        std::vector<std::thread>& writers;
        ~Cleanup() {
            stop = true;
            listener.join();
            ChannelClose(server);
            for (std::thread& t : writers) t.join();
        }
    };
    std::vector<std::thread> writers;

    constexpr uint32_t kBig = 40, kBigSize = 1024 * 1024;
    constexpr uint32_t kSmall = 40, kSmallSize = 60000;
    RawPeer bigPeer(dir.SocketPath(kChannel)), smallPeer(dir.SocketPath(kChannel));
    auto frames = [](uint32_t count, uint32_t size, char tag) {
        std::string all = Hello();
        for (uint32_t i = 0; i < count; ++i) {
            std::string body(size, tag);
            std::memcpy(&body[0], &i, 4);
            all += Frame(body);
        }
        return all;
    };
    const std::string big = frames(kBig, kBigSize, 'b'), small = frames(kSmall, kSmallSize, 's');
    Cleanup cleanup{server, stop, listener, writers};
    writers.emplace_back([&] { SendAll(bigPeer.fd(), big.data(), big.size()); });
    for (auto until = Clock::now() + std::chrono::seconds(20);
         Stats(server).queuedBytes < KESP_QUEUE_MAX_BYTES && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(Stats(server).queuedBytes, KESP_QUEUE_MAX_BYTES) << "the big packets never filled the queue";

    writers.emplace_back([&] { SendAll(smallPeer.fd(), small.data(), small.size()); });
    // Until the reading stops: the count stays the same for half a second.
    // Until the reading stops: the count stays the same for half a second,
    // two seconds at the earliest.
    const auto smallStart = Clock::now();
    ChannelQueueStats settled = Stats(server);
    for (auto until = smallStart + std::chrono::seconds(20); Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const ChannelQueueStats now = Stats(server);
        if (now.queuedPackets == settled.queuedPackets && Clock::now() - smallStart >= std::chrono::seconds(2)) break;
        settled = now;
    }
    EXPECT_LE(settled.maxQueuedBytes, kWorstCase);

    // The events queued when it settled, in order, then the rest.
    uint32_t bigSeen = 0, smallSeen = 0, smallQueued = 0;
    for (auto until = Clock::now() + std::chrono::seconds(30);
         (bigSeen < kBig || smallSeen < kSmall) && Clock::now() < until;) {
        SharePacket* p = ChannelGetRecvPacket(server);
        if (!p) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        uint32_t index = 0;
        std::memcpy(&index, p->text, 4);
        const bool isSmall = p->length == kSmallSize;
        EXPECT_EQ(index, isSmall ? smallSeen : bigSeen) << "lost or out of order";
        EXPECT_EQ(p->text[p->length - 1], isSmall ? 's' : 'b');
        if (bigSeen + smallSeen < settled.queuedPackets && isSmall) ++smallQueued;
        ++(isSmall ? smallSeen : bigSeen);
        DestroySharePacket(p);
    }
    EXPECT_EQ(bigSeen, kBig);
    EXPECT_EQ(smallSeen, kSmall);
    std::printf("small notes read while the host took nothing: %u (%u bytes)\n", smallQueued,
                smallQueued * kSmallSize);
    EXPECT_GE(smallQueued, 1u) << "no small note was read past the full bound";
    // What the reserve takes, and one more that the room past the bound may take.
    EXPECT_LE(uint64_t{smallQueued} * kSmallSize, KESP_QUEUE_RESERVE_BYTES + kSmallSize);
    EXPECT_LE(Stats(server).maxQueuedBytes, kWorstCase);
}

}  // namespace
