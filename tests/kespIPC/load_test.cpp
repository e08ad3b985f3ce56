// The channel library under load, with the server in its own process so
// that its memory and CPU time can be read from /proc.
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace kesptest;

namespace {

constexpr uint32_t kChannel = 33;

// Peak resident memory of the calling process, in KiB.
long PeakResidentKib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// User plus system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));  // after "pid (name) "
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;
}

void WriteLine(int fd, const std::string& line) {
    std::string s = line + "\n";
    if (write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) _exit(90);
}

// Reads one line from a pipe (empty at its end).
std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// 64 peers each send a 16 MiB packet at the same moment. The server keeps
// the unfinished packets inside its byte bound, so its peak memory stays
// far below the 1 GiB that the packets add up to, and every packet arrives
// whole.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(ChannelLoad, ManyBigPacketsAtOnceStayInsideTheMemoryBound) {
    TempIpcDir dir;
    // Fewer under the sanitizers, which do not measure memory anyway: still
    // eight times the byte bound.
    constexpr uint32_t kPeers = kSanitized ? 16 : 64;
    constexpr uint32_t kSize = KESP_MAX_PACKET_SIZE;
    constexpr size_t kChunk = 64 * 1024;
    // Peer k's byte i is pattern[k + i]: shared by every process after fork.
    std::vector<char> pattern(kSize + kPeers);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 251);

    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t server = Fork([&] {
        close(report[0]);
        ChannelHandle h = ChannelCreate(kChannel);
        if (!h) return 10;
        WriteLine(report[1], "ready");
        uint32_t whole = 0, damaged = 0;
        while (whole + damaged < kPeers) {
            int code = ChannelWaitForEvent(h, 30000);
            if (code == KESP_EVENT_DISCONNECT) {
                ChannelGetDisconnect(h, nullptr);
                continue;
            }
            if (code != KESP_EVENT_PACKET) break;
            SharePacket* p = ChannelGetRecvPacket(h);
            uint32_t k = 0;
            std::memcpy(&k, p->text, 4);
            bool ok = p->length == kSize && k < kPeers &&
                      std::memcmp(p->text + 4, pattern.data() + k + 4, kSize - 4) == 0;
            ++(ok ? whole : damaged);
            DestroySharePacket(p);
        }
        ChannelQueueStats stats{};
        ChannelGetQueueStats(h, &stats);
        WriteLine(report[1], std::to_string(whole) + " " + std::to_string(damaged) + " " +
                                 std::to_string(PeakResidentKib()) + " " + std::to_string(stats.maxQueuedBytes));
        ChannelDestroy(h);
        return 0;
    });
    close(report[1]);
    ASSERT_EQ(ReadLine(report[0]), "ready");

    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> peers;
    const std::string path = dir.SocketPath(kChannel);
    for (uint32_t k = 0; k < kPeers; ++k)
        peers.push_back(Fork([&, k] {
            close(go[1]);
            close(report[0]);
            // Speaks the wire format by hand, in chunks, so that no peer
            // holds a whole packet; it never reads the server's greeting.
            RawPeer raw(path);
            raw.Write(Hello() + FrameHeader(kSize, 0));
            char b;
            if (read(go[0], &b, 1) != 0) return 20;  // all start when the pipe closes
            std::string first(pattern.data() + k, kChunk);
            std::memcpy(&first[0], &k, 4);
            raw.Write(first);
            for (size_t at = kChunk; at < kSize; at += kChunk)
                raw.Write(std::string(pattern.data() + k + at, std::min(kChunk, kSize - at)));
            return ::testing::Test::HasFailure() ? 21 : 0;
        }));
    close(go[0]);
    close(go[1]);

    std::istringstream result(ReadLine(report[0]));
    close(report[0]);
    uint32_t whole = 0, damaged = 0;
    long peakKib = 0, maxQueuedBytes = 0;
    result >> whole >> damaged >> peakKib >> maxQueuedBytes;
    for (pid_t p : peers) EXPECT_EQ(WaitChild(p), 0);
    EXPECT_EQ(WaitChild(server), 0);
    EXPECT_EQ(whole, kPeers);
    EXPECT_EQ(damaged, 0u);
    std::printf("server peak resident memory: %ld KiB; highest queued plus unfinished bytes: %ld\n", peakKib,
                maxQueuedBytes);
    EXPECT_GT(peakKib, 0);
    // Under the sanitizers their shadow memory and quarantine of freed
    // blocks make the resident size meaningless; the queue's own figure
    // below still holds.
    if (!kSanitized) {
        EXPECT_LT(peakKib, 300L * 1024) << "the unfinished packets were not held inside the bound";
    }
    EXPECT_LE(maxQueuedBytes, long{KESP_QUEUE_MAX_BYTES} + long{KESP_MAX_PACKET_SIZE});
}

// A server process allowed few descriptors, with more peers than it can
// hold: the excess ChannelConnect is refused with a clear message, the
// server does not spin on the full descriptor table, and the peers already
// connected go on being served.
TEST(ChannelLoad, AtTheDescriptorLimitExcessPeersAreRefusedWithoutASpin) {
    TempIpcDir dir;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t server = Fork([&] {
        close(report[0]);
        rlimit limit{48, 48};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 9;
        ChannelHandle h = ChannelCreate(kChannel);
        if (!h) return 10;
        WriteLine(report[1], "ready");
        for (;;) {
            int code = ChannelWaitForEvent(h, 60000);
            if (code == KESP_EVENT_DISCONNECT) {
                ChannelGetDisconnect(h, nullptr);
                continue;
            }
            if (code != KESP_EVENT_PACKET) return 11;
            SharePacket* p = ChannelGetRecvPacket(h);
            std::string text(p->text, p->length);
            DestroySharePacket(p);
            WriteLine(report[1], text);
            if (text == "quit") break;
        }
        // Every peer leaves before the end, so the end runs with descriptors
        // to spare (the sanitizers need some).
        for (ChannelQueueStats stats{}; ChannelGetQueueStats(h, &stats) && stats.connectedPeers > 0;) {
            int code = ChannelWaitForEvent(h, 60000);
            if (code == KESP_EVENT_DISCONNECT)
                ChannelGetDisconnect(h, nullptr);
            else if (code != KESP_EVENT_TIMEOUT)
                return 12;
        }
        ChannelDestroy(h);
        return 0;
    });
    close(report[1]);
    ASSERT_EQ(ReadLine(report[0]), "ready");

    std::vector<ChannelHandle> connected;
    std::string refusal;
    for (int i = 0; i < 100 && refusal.empty(); ++i) {
        ChannelHandle h = ChannelConnect(kChannel);
        if (h)
            connected.push_back(h);
        else if (ChannelLastErrorCode() == KESP_ERROR_REFUSED)
            refusal = ChannelLastError();
        else
            ADD_FAILURE() << "not a refusal: " << ChannelLastError();
    }
    ASSERT_FALSE(refusal.empty()) << "48 descriptors cannot hold 100 peers";
    EXPECT_GT(connected.size(), 20u);
    EXPECT_NE(refusal.find("refused the connection"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("no file descriptor left"), std::string::npos) << refusal;

    // More excess peers, all refused; meanwhile the server must stay idle.
    const long before = CpuTicks(server);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(ChannelConnect(kChannel), 0u);
        EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_REFUSED) << ChannelLastError();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the window the CPU time is read over
    const long used = CpuTicks(server) - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    std::printf("server CPU time at its descriptor limit: %ld of %ld ticks per second over %.2f s\n", used,
                ticksPerSecond, seconds);
    EXPECT_LT(used, ticksPerSecond / 5) << "the server used " << used << " ticks in " << seconds
                                         << " s at its descriptor limit";

    // The connected peers are served, the first and the last.
    ASSERT_EQ(ChannelSendText(connected.front(), "first"), 0) << ChannelLastError();
    EXPECT_EQ(ReadLine(report[0]), "first");
    ASSERT_EQ(ChannelSendText(connected.back(), "last"), 0) << ChannelLastError();
    EXPECT_EQ(ReadLine(report[0]), "last");
    ASSERT_EQ(ChannelSendText(connected.back(), "quit"), 0) << ChannelLastError();
    EXPECT_EQ(ReadLine(report[0]), "quit");
    close(report[0]);
    for (ChannelHandle h : connected) ChannelDestroy(h);
    EXPECT_EQ(WaitChild(server), 0);
}

}  // namespace
