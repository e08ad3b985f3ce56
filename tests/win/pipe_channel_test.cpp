// The channel library over real named pipes, threads and processes on
// Windows: the pipe's name and owner rights, the wire framing as a hand-made
// peer sends it, the packet limit, several peers, backpressure and closing.
#include <kespIPC.h>

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "scoped_ipc_dir.h"

#if defined(__x86_64__)
static_assert(sizeof(void*) == 8, "the x86_64 build has 64-bit pointers");
#else
static_assert(sizeof(void*) == 4, "the i686 build has 32-bit pointers");
#endif
static_assert(offsetof(SharePacket, isText) == 76 && offsetof(SharePacket, text) == 80,
              "the module reads the text flag at byte 76 and the text pointer at byte 80");

namespace {

constexpr uint32_t kChannel = 33;

// The user's SID as text, as ConvertSidToStringSidW gives it.
std::wstring UserSid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    unsigned char buffer[256];
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    CloseHandle(token);
    wchar_t* text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
    std::wstring sid = text != nullptr ? text : L"";
    LocalFree(text);
    return sid;
}

// The pipe name as documented: \\.\pipe\kesp-ipc-<user's SID>-<scope>-<number>,
// the scope being KESP_IPC_DIR upper-cased, without trailing separators and
// with \ / : replaced by _ (for the ASCII folders, neither roots nor with
// doubled separators, that the tests name with it).
std::wstring ExpectedPipeName(uint32_t number) {
    std::wstring part(GetEnvironmentVariableW(L"KESP_IPC_DIR", nullptr, 0), L'\0');
    part.resize(GetEnvironmentVariableW(L"KESP_IPC_DIR", part.data(), static_cast<DWORD>(part.size())));
    while (part.size() > 1 && (part.back() == L'\\' || part.back() == L'/')) part.pop_back();
    std::transform(part.begin(), part.end(), part.begin(), [](wchar_t c) { return c < 128 ? towupper(c) : c; });
    std::replace_if(part.begin(), part.end(), [](wchar_t c) { return c == L'\\' || c == L'/' || c == L':'; }, L'_');
    return L"\\\\.\\pipe\\kesp-ipc-" + UserSid() + L"-" + part + L"-" + std::to_wstring(number);
}

std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Hello() { return U32(0x5053454Bu) + U32(1); }
std::string Frame(const std::string& bytes, uint32_t flags = 1) { return U32(static_cast<uint32_t>(bytes.size())) + U32(flags) + bytes; }

// A peer that writes the wire format by hand into the pipe.
class RawPeer {
public:
    explicit RawPeer(uint32_t number, DWORD access = GENERIC_WRITE) {
        pipe_ = CreateFileW(ExpectedPipeName(number).c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(pipe_, INVALID_HANDLE_VALUE) << "cannot open the pipe: error " << GetLastError();
    }
    ~RawPeer() { Close(); }
    HANDLE Handle() const { return pipe_; }
    void Write(const std::string& bytes) {
        DWORD n = 0;
        EXPECT_TRUE(WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size());
    }
    void Close() {
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

// One event as the host sees it after taking the packet or the record.
struct Received {
    int code = -1;
    std::string bytes;
    bool isText = false;
    bool nulTerminated = false;
    uint64_t sequence = 0;
    int32_t pid = 0;
    uint32_t peerId = 0;
    DisconnectRecord record{};
};

Received Next(ChannelHandle server, uint32_t timeoutMs = 20000) {
    Received r;
    r.code = ChannelWaitForEvent(server, timeoutMs);
    if (r.code == KESP_EVENT_PACKET) {
        SharePacket* p = ChannelGetRecvPacket(server);
        EXPECT_NE(p, nullptr);
        if (!p) return r;
        r.bytes.assign(p->text, p->length);
        r.isText = p->isText != 0;
        r.nulTerminated = p->text[p->length] == '\0';
        r.sequence = p->sequence;
        r.pid = p->senderPid;
        r.peerId = p->peerId;
        DestroySharePacket(p);
    } else if (r.code == KESP_EVENT_DISCONNECT) {
        EXPECT_TRUE(ChannelGetDisconnect(server, &r.record));
        r.peerId = r.record.peerId;
    }
    return r;
}

class PipeChannel : public ::testing::Test {
protected:
    ScopedIpcDir scope_;
};

TEST_F(PipeChannel, TheNumberBelongsToOneServerUntilItCloses) {
    ChannelHandle first = ChannelCreate(kChannel);
    ASSERT_NE(first, 0u) << ChannelLastError();
    {
        RawPeer peer(kChannel);  // the documented name reaches it
    }
    EXPECT_EQ(ChannelCreate(kChannel), 0u);
    EXPECT_NE(std::string(ChannelLastError()).find("already served"), std::string::npos) << ChannelLastError();
    ChannelClose(first);
    ChannelHandle second = ChannelCreate(kChannel);
    EXPECT_NE(second, 0u) << "closing must free the number: " << ChannelLastError();
    ChannelDestroy(second);
    ChannelDestroy(first);

    ChannelHandle none = ChannelConnect(kChannel);
    EXPECT_EQ(none, 0u);
    EXPECT_NE(std::string(ChannelLastError()).find("nothing is listening on channel 33"), std::string::npos)
        << ChannelLastError();
}

TEST_F(PipeChannel, OnlyTheCurrentUserIsAdmitted) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    RawPeer peer(kChannel, GENERIC_WRITE | READ_CONTROL);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(peer.Handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr) << "a null DACL would admit everyone";
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherited entries must not widen the DACL";

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    unsigned char buffer[256];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    CloseHandle(token);
    PSID self = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;

    ASSERT_EQ(dacl->AceCount, 1u);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), self));
    LocalFree(descriptor);
    peer.Close();
    ChannelDestroy(server);
}

TEST_F(PipeChannel, FramesAreCutAsOnEveryPlatform) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    struct Case {
        const char* name;
        std::string bytes;          // after the hello, unless it replaces it
        bool sendHello;
        std::vector<std::string> packets;
        uint32_t reason;
    };
    const std::string big(200000, 'b');
    const Case cases[] = {
        {"text, binary, empty and large packets", Frame("one") + Frame("two", 0) + Frame("") + Frame(big), true,
         {"one", "two", "", big}, KESP_DISCONNECT_CLOSED},
        {"bad hello", U32(0x12345678) + U32(1), false, {}, KESP_DISCONNECT_MALFORMED},
        {"unknown flag", Frame("ok") + Frame("x", 6), true, {"ok"}, KESP_DISCONNECT_MALFORMED},
        {"above the limit", U32(KESP_MAX_PACKET_SIZE + 1) + U32(1), true, {}, KESP_DISCONNECT_OVERSIZE},
        {"cut inside a packet", Frame("whole") + U32(10) + U32(1) + "abc", true, {"whole"}, KESP_DISCONNECT_TRUNCATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The writes block while the pipe is full, so a thread makes them.
        std::thread writer([&] {
            RawPeer peer(kChannel);
            const std::string all = (c.sendHello ? Hello() : std::string()) + c.bytes;
            // Byte by byte for the short cases: frames may arrive in any pieces.
            if (all.size() < 100)
                for (char b : all) peer.Write(std::string(1, b));
            else
                peer.Write(all);
        });
        for (const std::string& expected : c.packets) {
            const Received r = Next(server);
            EXPECT_EQ(r.code, KESP_EVENT_PACKET);
            EXPECT_EQ(r.bytes, expected);
            EXPECT_TRUE(r.nulTerminated);
            EXPECT_EQ(r.pid, static_cast<int32_t>(GetCurrentProcessId()));
        }
        const Received end = Next(server);
        writer.join();
        ASSERT_EQ(end.code, KESP_EVENT_DISCONNECT);
        EXPECT_EQ(end.record.reason, c.reason);
        EXPECT_EQ(end.record.packets, c.packets.size());
    }
    ChannelDestroy(server);
}

TEST_F(PipeChannel, PacketLimitIsEnforcedBeforeSending) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ChannelHandle peer = ChannelConnect(kChannel);
    ASSERT_NE(peer, 0u) << ChannelLastError();
    std::string largest(KESP_MAX_PACKET_SIZE, '\0');
    for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i * 7 + i / 65536);
    std::thread sender([&] {
        EXPECT_EQ(ChannelSend(peer, largest.data(), KESP_MAX_PACKET_SIZE + 1, 1), -1);
        EXPECT_NE(std::string(ChannelLastError()).find("above the limit"), std::string::npos) << ChannelLastError();
        EXPECT_EQ(ChannelSend(peer, largest.data(), KESP_MAX_PACKET_SIZE, 0), 0) << ChannelLastError();
        ChannelDestroy(peer);
    });
    const Received r = Next(server);
    ASSERT_EQ(r.code, KESP_EVENT_PACKET);
    EXPECT_FALSE(r.isText);
    EXPECT_TRUE(r.bytes == largest) << "the largest packet must arrive intact";
    EXPECT_EQ(Next(server).code, KESP_EVENT_DISCONNECT);
    sender.join();
    ChannelDestroy(server);
}

// A batch goes out in gathered writes of up to the pipe buffer's size:
// packets that fill several such writes, one that ends right at a write's
// edge, one larger than a write, empty and binary ones, all arrive whole and
// in order, and another thread's sends fall only between batches. A batch
// with a packet above the limit sends nothing.
TEST_F(PipeChannel, BatchesArriveWholeAndAreNeverSplit) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ChannelHandle peer = ChannelConnect(kChannel);
    ASSERT_NE(peer, 0u) << ChannelLastError();
    std::vector<std::pair<std::string, bool>> packets = {{"", true}, {std::string("a\0b", 3), false}};
    for (int i = 0; i < 3000; ++i) packets.push_back({"packet " + std::to_string(i), true});
    packets.push_back({std::string(65536 - 8, 'e'), true});
    packets.push_back({std::string(100 * 1024, 'l'), false});
    packets.push_back({"last", true});
    std::vector<ChannelOutPacket> batch;
    for (const auto& p : packets)
        batch.push_back(ChannelOutPacket{p.first.data(), static_cast<uint32_t>(p.first.size()), p.second ? 1 : 0});
    const ChannelOutPacket refused[] = {{"x", 1, 1}, {"y", KESP_MAX_PACKET_SIZE + 1, 1}};
    uint32_t refusedSent = 99;
    EXPECT_EQ(ChannelSendBatch(peer, refused, 2, &refusedSent), -1);
    EXPECT_EQ(refusedSent, 0u);
    EXPECT_NE(std::string(ChannelLastError()).find("packets[1]: packet of 16777217 bytes is above the limit"),
              std::string::npos)
        << ChannelLastError();

    constexpr int kBatches = 3, kSingles = 500;
    std::thread batcher([&] {
        for (int b = 0; b < kBatches; ++b) {
            uint32_t sent = 0;
            EXPECT_EQ(ChannelSendBatch(peer, batch.data(), static_cast<uint32_t>(batch.size()), &sent), 0)
                << ChannelLastError();
            EXPECT_EQ(sent, batch.size());
        }
    });
    std::thread single([&] {
        for (int n = 0; n < kSingles; ++n) EXPECT_EQ(ChannelSendText(peer, ("single " + std::to_string(n)).c_str()), 0);
    });
    size_t inBatch = 0;
    int batches = 0, singles = 0;
    for (size_t k = 0; k < kBatches * packets.size() + kSingles; ++k) {
        const Received r = Next(server);
        ASSERT_EQ(r.code, KESP_EVENT_PACKET);
        if (r.bytes.rfind("single ", 0) == 0) {
            ASSERT_EQ(inBatch, 0u) << "a single send came inside a batch: " << r.bytes;
            ASSERT_EQ(r.bytes, "single " + std::to_string(singles++));
            continue;
        }
        ASSERT_TRUE(r.bytes == packets[inBatch].first) << "packet " << inBatch << " of batch " << batches;
        EXPECT_EQ(r.isText, packets[inBatch].second);
        if (++inBatch == packets.size()) inBatch = 0, ++batches;
    }
    batcher.join();
    single.join();
    EXPECT_EQ(batches, kBatches);
    ChannelDestroy(peer);
    EXPECT_EQ(Next(server).code, KESP_EVENT_DISCONNECT);
    ChannelDestroy(server);
}

TEST_F(PipeChannel, EachPeerKeepsItsOrderAndDepartsOnce) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    constexpr int kPeers = 4, kPackets = 300;
    std::vector<std::thread> peers;
    for (int p = 0; p < kPeers; ++p) {
        peers.emplace_back([p] {
            ChannelHandle h = ChannelConnect(kChannel);
            ASSERT_NE(h, 0u) << ChannelLastError();
            for (int i = 0; i < kPackets; ++i)
                ASSERT_EQ(ChannelSendText(h, (std::to_string(p) + ":" + std::to_string(i)).c_str()), 0);
            ChannelDestroy(h);
        });
    }
    // A peer in another process: kesp-send.
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    std::string command = std::string("\"") + KESP_SEND + "\" child:0";
    ASSERT_TRUE(CreateProcessA(KESP_SEND, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));

    std::map<uint32_t, std::vector<std::string>> byPeer;
    std::map<uint32_t, DisconnectRecord> departed;
    uint64_t lastSequence = 0;
    int32_t childPid = 0;
    while (departed.size() < kPeers + 1) {
        const Received r = Next(server);
        ASSERT_TRUE(r.code == KESP_EVENT_PACKET || r.code == KESP_EVENT_DISCONNECT) << r.code;
        if (r.code == KESP_EVENT_DISCONNECT) {
            EXPECT_EQ(departed.count(r.peerId), 0u) << "one disconnect per peer";
            departed[r.peerId] = r.record;
            continue;
        }
        EXPECT_EQ(departed.count(r.peerId), 0u) << "no packet after its peer's disconnect";
        EXPECT_EQ(r.sequence, lastSequence + 1);
        lastSequence = r.sequence;
        if (r.bytes == "child:0") childPid = r.pid;
        byPeer[r.peerId].push_back(r.bytes);
    }
    for (auto& t : peers) t.join();
    WaitForSingleObject(child.hProcess, 20000);
    DWORD code = 1;
    GetExitCodeProcess(child.hProcess, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(childPid, static_cast<int32_t>(child.dwProcessId));
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);

    ASSERT_EQ(byPeer.size(), static_cast<size_t>(kPeers + 1));
    for (const auto& [id, packets] : byPeer) {
        EXPECT_EQ(departed[id].reason, static_cast<uint32_t>(KESP_DISCONNECT_CLOSED));
        EXPECT_EQ(departed[id].packets, packets.size());
        if (packets.size() == 1) continue;  // the child
        ASSERT_EQ(packets.size(), static_cast<size_t>(kPackets));
        const std::string prefix = packets[0].substr(0, packets[0].find(':') + 1);
        for (int i = 0; i < kPackets; ++i) EXPECT_EQ(packets[i], prefix + std::to_string(i));
    }
    ChannelDestroy(server);
}

TEST_F(PipeChannel, AFullQueueHoldsThePeerBackAndLosesNothing) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    constexpr int kCount = 3 * KESP_QUEUE_MAX_PACKETS;
    std::atomic<int> sent{0};
    std::thread sender([&] {
        ChannelHandle h = ChannelConnect(kChannel);
        ASSERT_NE(h, 0u) << ChannelLastError();
        for (int i = 0; i < kCount; ++i) {
            ASSERT_EQ(ChannelSendText(h, std::to_string(i).c_str()), 0) << ChannelLastError();
            ++sent;
        }
        ChannelDestroy(h);
    });
    // Announce without taking until nothing more comes: the queue is full.
    int announced = 0;
    while (ChannelWaitForEvent(server, 2000) == KESP_EVENT_PACKET) ++announced;
    ChannelQueueStats stats{};
    ASSERT_TRUE(ChannelGetQueueStats(server, &stats));
    EXPECT_EQ(stats.queuedPackets, KESP_QUEUE_MAX_PACKETS);
    EXPECT_LE(stats.maxQueuedPackets, KESP_QUEUE_MAX_PACKETS);
    EXPECT_EQ(announced, static_cast<int>(KESP_QUEUE_MAX_PACKETS));
    EXPECT_LT(sent.load(), kCount) << "the peer must be held back while the queue is full";

    // Take everything: all packets, in order, then the departure.
    int next = 0;
    for (int i = 0; i < announced; ++i) {
        SharePacket* p = ChannelGetRecvPacket(server);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p->text, p->length), std::to_string(next++));
        DestroySharePacket(p);
    }
    for (;;) {
        const Received r = Next(server);
        if (r.code == KESP_EVENT_DISCONNECT) break;
        ASSERT_EQ(r.code, KESP_EVENT_PACKET);
        ASSERT_EQ(r.bytes, std::to_string(next++));
    }
    EXPECT_EQ(next, kCount);
    sender.join();
    ChannelDestroy(server);
}

// A stop reads what each connection held when it came: also the bytes of
// a read that had ended and whose completion the server had not taken yet
// (the pass that handed out a buffer's last byte started the next read,
// which the full pipe ended at once). Every packet whose send had returned
// before the stop is received.
TEST_F(PipeChannel, AStopReadsTheBytesOfAReadThatHadEnded) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    std::atomic<int> sent{0};
    ChannelHandle peer = ChannelConnect(kChannel);
    ASSERT_NE(peer, 0u) << ChannelLastError();
    std::thread sender([&] {
        const std::string note(1000, 'n');
        while (ChannelSendText(peer, note.c_str()) == 0) ++sent;
    });
    // One pass that reads a buffer, then the pipe fills while nothing reads.
    ASSERT_EQ(ChannelWaitForEvent(server, 20000), KESP_EVENT_PACKET) << ChannelLastError();
    int before = -1;
    for (int quiet = 0; quiet < 10; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        quiet = sent.load() == before ? quiet + 1 : 0;
        before = sent.load();
    }
    ASSERT_TRUE(ChannelStopIntake(server)) << ChannelLastError();
    int received = 0;
    for (;;) {
        const int code = ChannelWaitForEvent(server, 20000);
        while (SharePacket* p = ChannelGetRecvPacket(server)) {
            ++received;
            DestroySharePacket(p);
        }
        if (code != KESP_EVENT_PACKET) break;
    }
    EXPECT_GE(received, before) << "sent before the stop: " << before;
    std::printf("sent %d before the stop, received %d\n", before, received);
    ChannelClose(server);
    sender.join();
    ChannelDestroy(peer);
    ChannelDestroy(server);
}

TEST_F(PipeChannel, CloseEndsAWaitAndABlockedSendAtOnce) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    auto waiting = std::async(std::launch::async, [&] { return ChannelWaitForEvent(server, KESP_WAIT_FOREVER); });
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ChannelClose(server);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the wait did not end";
    EXPECT_EQ(waiting.get(), KESP_EVENT_CLOSED);
    ChannelDestroy(server);

    // A server that never reads: a packet larger than any pipe buffer blocks
    // its sender until the peer handle is closed from another thread.
    ChannelHandle silent = ChannelCreate(kChannel);
    ASSERT_NE(silent, 0u) << ChannelLastError();
    ChannelHandle peer = ChannelConnect(kChannel);
    ASSERT_NE(peer, 0u) << ChannelLastError();
    const std::string big(8 * 1024 * 1024, 'x');
    auto sending = std::async(std::launch::async, [&] { return ChannelSend(peer, big.data(), static_cast<uint32_t>(big.size()), 1); });
    ASSERT_EQ(sending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ChannelClose(peer);
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the send did not end";
    EXPECT_EQ(sending.get(), -1);
    ChannelDestroy(peer);
    ChannelDestroy(silent);
}

// Closing a peer from another thread while it sends, over and over, with a
// server that never reads: the pipe fills and writes wait, and every close
// must end the send in progress at once, also one that comes just before
// its write is issued.
TEST_F(PipeChannel, ClosingWhileSendingEndsTheSendEveryTime) {
    const std::string piece(16 * 1024, 'x');
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A server of its own each round: one that never waits takes one peer.
        ChannelHandle silent = ChannelCreate(kChannel);
        ASSERT_NE(silent, 0u) << ChannelLastError();
        ChannelHandle peer = ChannelConnect(kChannel);
        ASSERT_NE(peer, 0u) << ChannelLastError();
        std::atomic<int> sent{0};
        auto sending = std::async(std::launch::async, [&] {
            while (ChannelSend(peer, piece.data(), static_cast<uint32_t>(piece.size()), 1) == 0) ++sent;
        });
        // Close at varying points: before the first send, between sends and
        // while a write waits on the full pipe.
        if (round % 4 != 0) std::this_thread::sleep_for(std::chrono::microseconds(round * 37 % 2000));
        ChannelClose(peer);
        ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "a send went on after its peer was closed (" << sent.load() << " sent)";
        ChannelDestroy(peer);
        ChannelDestroy(silent);
    }
}

// KESP_IPC_DIR goes into the pipe's name, which the system limits to 256
// characters: up to that the server and its peers meet on the same pipe,
// beyond it both refuse with the same reason instead of naming two pipes.
TEST(PipeChannelScope, ALongIpcDirNamesOnePipeOrIsRefusedOnBothSides) {
    const std::wstring base = L"\\\\.\\pipe\\kesp-ipc-" + UserSid() + L"--" + std::to_wstring(kChannel);
    const size_t longest = 256 - base.size();
    struct Case {
        size_t length;
        bool accepted;
    };
    const Case cases[] = {{199, true}, {200, true}, {longest, true}, {longest + 1, false}, {400, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("KESP_IPC_DIR of " + std::to_string(c.length) + " characters");
        // Unique per case and run, so that parallel tests never share a pipe.
        std::wstring scope = L"scope" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(c.length) + L"-";
        scope.resize(c.length, L'd');
        ASSERT_TRUE(SetEnvironmentVariableW(L"KESP_IPC_DIR", scope.c_str()));
        ChannelHandle server = ChannelCreate(kChannel);
        const std::string serverError = server == 0 ? ChannelLastError() : "";
        ChannelHandle peer = ChannelConnect(kChannel);
        const std::string peerError = peer == 0 ? ChannelLastError() : "";
        if (c.accepted) {
            EXPECT_NE(server, 0u) << serverError;
            EXPECT_NE(peer, 0u) << peerError;
            if (server != 0 && peer != 0) {
                ASSERT_EQ(ChannelSendText(peer, "{}"), 0) << ChannelLastError();
                EXPECT_EQ(Next(server).code, KESP_EVENT_PACKET);
                RawPeer raw(kChannel);  // the documented name is the one in use
            }
        } else {
            EXPECT_EQ(server, 0u);
            EXPECT_EQ(peer, 0u);
            EXPECT_NE(serverError.find("KESP_IPC_DIR is too long"), std::string::npos) << serverError;
            EXPECT_NE(peerError.find("KESP_IPC_DIR is too long"), std::string::npos) << peerError;
        }
        if (peer != 0) ChannelDestroy(peer);
        if (server != 0) ChannelDestroy(server);
    }
    SetEnvironmentVariableW(L"KESP_IPC_DIR", nullptr);
}

// The spellings of one directory name one set of channels, as Windows
// takes them for one folder: a server started under one spelling is reached
// by a peer started under another; another directory is not.
TEST(PipeChannelScope, SpellingsOfOneDirectoryMeetAndOthersDoNot) {
    // A folder of this process's own, so that parallel tests never share a pipe.
    const std::wstring dir = L"C:\\veska" + std::to_wstring(GetCurrentProcessId()) + L"\\a";
    std::wstring upper = dir, forward = dir, lower = dir;
    std::transform(upper.begin(), upper.end(), upper.begin(), towupper);
    std::transform(lower.begin(), lower.end(), lower.begin(), towlower);
    std::replace(forward.begin(), forward.end(), L'\\', L'/');
    struct Case {
        std::wstring server, peer;
        bool meet;
    };
    const Case cases[] = {
        {dir, dir + L"\\", true},
        {dir + L"\\", dir, true},
        {dir, forward, true},
        {dir, forward + L"/", true},
        {dir, upper, true},
        {lower + L"\\\\", upper, true},
        {dir, L"C:\\veska" + std::to_wstring(GetCurrentProcessId()) + L"\\\\a", true},
        {dir, dir + L"\\b", false},
        {dir, dir + L"b", false},
        {L"C:\\", L"c:/", true},  // a root keeps its separator
        {L"C:\\", L"C:", false},  // "C:" is the current folder of drive C
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server.begin(), c.server.end()) + " and " + std::string(c.peer.begin(), c.peer.end()));
        ASSERT_TRUE(SetEnvironmentVariableW(L"KESP_IPC_DIR", c.server.c_str()));
        ChannelHandle server = ChannelCreate(kChannel);
        ASSERT_NE(server, 0u) << ChannelLastError();
        ASSERT_TRUE(SetEnvironmentVariableW(L"KESP_IPC_DIR", c.peer.c_str()));
        ChannelHandle peer = ChannelConnect(kChannel);
        if (c.meet) {
            EXPECT_NE(peer, 0u) << ChannelLastError();
            if (peer != 0) {
                ASSERT_EQ(ChannelSendText(peer, "{}"), 0) << ChannelLastError();
                EXPECT_EQ(Next(server).code, KESP_EVENT_PACKET);
            }
        } else {
            EXPECT_EQ(peer, 0u);
        }
        if (peer != 0) ChannelDestroy(peer);
        ChannelDestroy(server);
    }
    SetEnvironmentVariableW(L"KESP_IPC_DIR", nullptr);
}

// Batch takes on another thread than the reader's: a full queue's reader
// is woken by the batches that take it down to half, and every packet comes
// once, in order, before the departure.
TEST_F(PipeChannel, BatchTakesDrainAFullQueueWhileAnotherThreadReads) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    constexpr int kCount = 3 * KESP_QUEUE_MAX_PACKETS;
    std::thread sender([] {
        ChannelHandle h = ChannelConnect(kChannel);
        ASSERT_NE(h, 0u) << ChannelLastError();
        for (int i = 0; i < kCount; ++i) ASSERT_EQ(ChannelSendText(h, std::to_string(i).c_str()), 0) << ChannelLastError();
        ChannelDestroy(h);
    });
    std::thread reader([server] {
        for (int code = KESP_EVENT_PACKET; code != KESP_EVENT_CLOSED && code != KESP_EVENT_INVALID;)
            code = ChannelWaitForEvent(server, KESP_WAIT_FOREVER);
    });

    ChannelEvent events[64];
    int next = 0;
    bool gone = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !gone && std::chrono::steady_clock::now() < deadline;) {
        const uint32_t n = ChannelTakeEvents(server, events, 64, 1u << 20);
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (uint32_t i = 0; i < n; ++i) {
            if (events[i].kind == KESP_EVENT_DISCONNECT) {
                EXPECT_EQ(events[i].record.packets, static_cast<uint32_t>(kCount));
                gone = true;
                continue;
            }
            ASSERT_EQ(events[i].kind, KESP_EVENT_PACKET);
            EXPECT_FALSE(gone) << "a packet after the departure";
            EXPECT_EQ(std::string(events[i].packet->text, events[i].packet->length), std::to_string(next++));
            DestroySharePacket(events[i].packet);
        }
    }
    EXPECT_TRUE(gone) << "the departure never came";
    EXPECT_EQ(next, kCount);
    ChannelQueueStats stats{};
    ASSERT_TRUE(ChannelGetQueueStats(server, &stats));
    EXPECT_LE(stats.maxQueuedPackets, KESP_QUEUE_MAX_PACKETS);
    sender.join();
    ChannelClose(server);
    reader.join();
    ChannelDestroy(server);
}

// Acknowledgements over a pipe: the host notes outcomes in another order
// than it took the packets, and each packet still gets its own; a peer cut
// for a bad frame gets the record of the packet it sent before it, then
// the pipe closes (a pipe has no half-close: this is its ended stream).
TEST_F(PipeChannel, AcknowledgementsReachTheirPacketsAndAPeerCutForABadFrame) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    std::atomic<bool> stop{false};
    std::thread reading([&] {
        while (!stop && ChannelWaitForEvent(server, 50) != KESP_EVENT_CLOSED) {
        }
    });
    const auto take = [&](int want) {
        // The reading thread announces; this one takes, as a host's drain does.
        std::vector<SharePacket*> packets;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (static_cast<int>(packets.size()) < want && std::chrono::steady_clock::now() < giveUp) {
            SharePacket* packet = nullptr;
            DisconnectRecord record;
            if (ChannelTakeEvent(server, &packet, &record) == KESP_EVENT_PACKET)
                packets.push_back(packet);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return packets;
    };

    ChannelHandle peer = ChannelConnectAcked(kChannel, 20000);
    ASSERT_NE(peer, 0u) << ChannelLastError();
    const uint32_t outcomes[] = {KESP_ACK_RAISED, KESP_ACK_HANDLED, KESP_ACK_NO_HANDLER};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ChannelSendText(peer, "p"), 0) << ChannelLastError();
    std::vector<SharePacket*> packets = take(3);
    ASSERT_EQ(packets.size(), 3u);
    for (int i : {2, 1, 0}) {
        EXPECT_EQ(packets[i]->peerSequence, static_cast<uint64_t>(i + 1));
        ChannelAcknowledge(server, packets[i], outcomes[i]);
        DestroySharePacket(packets[i]);
    }
    std::vector<uint32_t> seen;
    ChannelAck acks[4];
    while (seen.size() < 3) {
        const int n = ChannelReadAcks(peer, acks, 4, 20000);
        ASSERT_GT(n, 0) << ChannelLastError();
        for (int i = 0; i < n; ++i)
            for (uint64_t p = acks[i].first; p <= acks[i].last; ++p) seen.push_back(acks[i].outcome);
    }
    EXPECT_EQ(seen, std::vector<uint32_t>(std::begin(outcomes), std::end(outcomes)));
    ChannelDestroy(peer);

    RawPeer raw(kChannel, GENERIC_READ | GENERIC_WRITE);
    raw.Write(U32(0x5053454Bu) + U32(2) + Frame("1") + Frame("bad", 0x10));
    packets = take(1);
    ASSERT_EQ(packets.size(), 1u);
    ChannelAcknowledge(server, packets[0], KESP_ACK_HANDLED);
    DestroySharePacket(packets[0]);
    // The answer and one record, then the end of the pipe.
    std::string bytes;
    bool ended = false;
    for (auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !ended && std::chrono::steady_clock::now() < giveUp;) {
        DWORD available = 0;
        if (!PeekNamedPipe(raw.Handle(), nullptr, 0, nullptr, &available, nullptr)) {
            ended = true;
        } else if (available == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            std::string chunk(available, '\0');
            DWORD got = 0;
            ASSERT_TRUE(ReadFile(raw.Handle(), chunk.data(), available, &got, nullptr));
            bytes.append(chunk.data(), got);
        }
    }
    EXPECT_TRUE(ended) << "the server never closed the pipe";
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(0, 8), U32(0x5053454Bu) + U32(2));
    uint32_t outcome = 99;
    uint64_t through = 0;
    std::memcpy(&outcome, bytes.data() + 8, 4);
    std::memcpy(&through, bytes.data() + 16, 8);
    EXPECT_EQ(outcome, static_cast<uint32_t>(KESP_ACK_HANDLED));
    EXPECT_EQ(through, 1u);
    stop = true;
    reading.join();
    ChannelClose(server);
    ChannelDestroy(server);
}

}  // namespace
