// Acknowledgements from a running veska-host: what a peer that asked for
// them learns of each packet, beside a peer that did not ask.
#include <gtest/gtest.h>

#include <kespIPC.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel_peer.h"
#include "recording_host.h"
#include "scoped_ipc_dir.h"

namespace e2e {
namespace {

class E2eAck : public RecordingHostTest {};

// Reads runs until packet `through` is covered; one outcome per packet.
std::vector<uint32_t> OutcomesThrough(ChannelHandle peer, uint64_t through) {
    std::vector<uint32_t> outcomes;
    ChannelAck acks[16];
    while (outcomes.size() < through) {
        const int n = ChannelReadAcks(peer, acks, 16, static_cast<uint32_t>(kWaitLimit.count()));
        if (n <= 0) {
            ADD_FAILURE() << "after " << outcomes.size() << " outcomes: " << ChannelLastError();
            break;
        }
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(acks[i].first, outcomes.size() + 1) << "runs follow each other";
            for (uint64_t p = acks[i].first; p <= acks[i].last; ++p) outcomes.push_back(acks[i].outcome);
        }
    }
    return outcomes;
}

TEST_F(E2eAck, EachPacketIsAcknowledgedWithWhatBecameOfIt) {
    std::string deep = "1";
    for (int i = 0; i < 40; ++i) deep = "[" + deep + "]";
    struct Case {
        std::string bytes;
        bool text;
        uint32_t outcome;
    };
    const Case cases[] = {
        {Notification("Record", "1"), true, KESP_ACK_HANDLED},
        {Notification("Record", "2"), true, KESP_ACK_HANDLED},
        {Notification("Fail", ""), true, KESP_ACK_RAISED},
        {Notification("Record", "3"), false, KESP_ACK_NOT_TEXT},
        {"{\"head\": \"zindle://notify/Record\", ", true, KESP_ACK_NOT_JSON},
        {"", true, KESP_ACK_NOT_JSON},
        {Notification("Record", deep), true, KESP_ACK_TOO_DEEP},
        {"{\"head\":5,\"body\":1}", true, KESP_ACK_NO_NAME},
        {"[1,2]", true, KESP_ACK_NO_NAME},
        {Notification("NoSuchHandler", "1"), true, KESP_ACK_NO_HANDLER},
        {Notification("NotAFunction", "1"), true, KESP_ACK_NO_HANDLER},
        {Notification("Record", "4"), true, KESP_ACK_HANDLED},
    };
    ChannelHandle acked = ChannelConnectAcked(KESP_NOTIFY_CHANNEL, static_cast<uint32_t>(kWaitLimit.count()));
    ASSERT_NE(acked, 0u) << ChannelLastError();
    ChannelPeer plain;  // version 1, beside it
    ASSERT_TRUE(plain.Connected()) << ChannelLastError();
    std::vector<uint32_t> expected;
    for (const Case& c : cases) {
        ASSERT_EQ(ChannelSend(acked, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), c.text ? 1 : 0), 0)
            << ChannelLastError();
        ASSERT_TRUE(plain.Send(Notification("Record", "\"plain\"")));
        expected.push_back(c.outcome);
    }
    EXPECT_EQ(ChannelPacketsSent(acked), expected.size());
    EXPECT_EQ(OutcomesThrough(acked, expected.size()), expected);

    // Nothing more comes for packets that were not sent.
    ChannelAck extra;
    EXPECT_EQ(ChannelReadAcks(acked, &extra, 1, 200), 0);
    EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_TIMEOUT);
    // The plain peer's packets were all handled, and its handle has no acks.
    EXPECT_EQ(ChannelReadAcks(acked, nullptr, 1, 0), -1);
    EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_INVALID);
    plain.Leave();
    ChannelDestroy(acked);
    ASSERT_TRUE(Host().WaitForLine(kDisconnectLine, kWaitLimit));
    ASSERT_TRUE(Host().WaitForLine(kDisconnectLine, kWaitLimit));
    size_t plainCalls = 0;
    for (const std::string& line : Calls()) plainCalls += line == "call \"Record\" \"plain\"";
    EXPECT_EQ(plainCalls, std::size(cases));
}

// A handler that runs the message loop until the next packet's handler has
// run, then raises: the host ends packet 2 before packet 1, and the peer
// still learns that packet 1 raised and packet 2 was handled.
TEST_F(E2eAck, APacketHandledInsideAnotherHandlersLoopGetsItsOwnOutcome) {
    ChannelHandle peer = ChannelConnectAcked(KESP_NOTIFY_CHANNEL, static_cast<uint32_t>(kWaitLimit.count()));
    ASSERT_NE(peer, 0u) << ChannelLastError();
    const std::string outer = Notification("PumpUntilRecorded", "");
    const std::string inner = Notification("Record", "\"inner\"");
    ASSERT_EQ(ChannelSendText(peer, outer.c_str()), 0) << ChannelLastError();
    // Sent once the first handler runs, so that it is handled in its loop.
    ASSERT_TRUE(Host().WaitForLine("pumping", kWaitLimit)) << Host().Describe();
    ASSERT_EQ(ChannelSendText(peer, inner.c_str()), 0) << ChannelLastError();
    EXPECT_EQ(OutcomesThrough(peer, 2), (std::vector<uint32_t>{KESP_ACK_RAISED, KESP_ACK_HANDLED}));
    ASSERT_TRUE(Host().WaitForLine("pumped", kWaitLimit)) << Host().Describe();
    const std::vector<std::string> calls = Calls();
    EXPECT_EQ(calls, (std::vector<std::string>{"pumping", "call \"Record\" \"inner\"", "pumped"}));
    ChannelDestroy(peer);
    ASSERT_TRUE(Host().WaitForLine(kDisconnectLine, kWaitLimit));
}

TEST_F(E2eAck, APlainHandleHasNoAcknowledgementsToRead) {
    ChannelHandle plain = ChannelConnect(KESP_NOTIFY_CHANNEL);
    ASSERT_NE(plain, 0u) << ChannelLastError();
    ChannelAck ack;
    EXPECT_EQ(ChannelReadAcks(plain, &ack, 1, 0), -1);
    EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_NO_ACKS);
    ChannelDestroy(plain);
}

struct SendRun {
    int code;
    std::string err;
};

SendRun RunSend(const std::vector<std::string>& args, const std::string& input = "") {
    Process send(E2E_KESP_SEND, args, !input.empty());
    if (!input.empty()) {
        send.Write(input);
        send.CloseStdin();
    }
    const auto status = send.WaitExit(kWaitLimit);
    if (!status || !status->exited) return {-1, send.Describe()};
    return {status->code, send.Err()};
}

TEST_F(E2eAck, SendAckTellsByItsExitCodeWhatTheHostDid) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string message;  // a part of standard error; "" for none at all
    };
    const Case cases[] = {
        {{"--ack", "--handler", "Record", "--body", "1"}, "", 0, ""},
        {{"--ack", "--handler", "Fail"}, "", 5, "the notification: the handler raised an error"},
        {{"--ack", "--handler", "Missing"}, "", 6,
         "kesp-send: the notification: dropped by the host: no handler VeskaService.Missing in its script\n"},
        {{"--ack", Notification("Gone", ""), Notification("Lost", "1"), Notification("Gone", "2")}, "", 6,
         "kesp-send: TEXTs 1 to 3: dropped by the host: no handler VeskaService.Gone, VeskaService.Lost in its "
         "script\n"},
        // The lines are not kept until their acknowledgements come.
        {{"--ack", "--lines"}, Notification("Gone", "") + "\n", 6,
         "kesp-send: line 1: dropped by the host: no handler of that name\n"},
        {{"--ack", Notification("Record", "2"), "not json", Notification("Fail", "")}, "", 6,
         "TEXT 2: dropped by the host: not JSON"},
        {{"--ack", "--binary", Notification("Record", "3")}, "", 6, "TEXT 1: dropped by the host: not a text packet"},
        {{"--ack", "--lines"},
         Notification("Record", "4") + "\n" + Notification("Fail", "") + "\n" + Notification("Fail", "") + "\n", 5,
         "lines 2 to 3: the handler raised an error"},
        {{"--ack", "--lines"}, Notification("Record", "5") + "\n{}\n", 6,
         "line 2: dropped by the host: no handler name in its head"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const SendRun run = RunSend(c.args, c.input);
        EXPECT_EQ(run.code, c.code) << run.err;
        if (c.message.empty())
            EXPECT_EQ(run.err, "");
        else
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// A server that reads and never acknowledges, then one that closes with a
// packet unacknowledged: the --timeout code, then the failure that names it.
TEST_F(E2eAck, SendAckGivesUpOnAHostThatDoesNotAnswer) {
    constexpr uint32_t kOwnChannel = 34;
    ChannelHandle server = ChannelCreate(kOwnChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    std::atomic<bool> closeAfterOne{false};
    std::thread reader([&] {
        for (;;) {
            const int event = ChannelWaitForEvent(server, 50);
            if (event == KESP_EVENT_CLOSED) return;
            SharePacket* packet = nullptr;
            DisconnectRecord record;
            while (ChannelTakeEvent(server, &packet, &record) == KESP_EVENT_PACKET) {
                DestroySharePacket(packet);
                if (closeAfterOne) ChannelClose(server);
            }
        }
    });
    SendRun run = RunSend({"--ack", "--channel", "34", "--timeout", "0.5", "--handler", "Record"});
    EXPECT_EQ(run.code, 4) << run.err;
    EXPECT_NE(run.err.find("gave up after 0.5 s: the host did not say it handled the notification"),
              std::string::npos)
        << run.err;
    closeAfterOne = true;
    run = RunSend({"--ack", "--channel", "34", "--handler", "Record"});
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("the server closed the connection"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the notification was not acknowledged"), std::string::npos) << run.err;
    ChannelClose(server);  // also when no packet came
    reader.join();
    ChannelDestroy(server);
}

// A peer that floods Count({p, n}) on an acknowledged connection until a
// send fails, reading its acknowledgements as they come, then reads the
// rest until the host closes the connection.
class AckedFlooder {
public:
    explicit AckedFlooder(int id) : id_(id) {
        thread_ = std::thread([this] { Run(); });
    }
    ~AckedFlooder() {
        if (thread_.joinable()) thread_.join();
    }
    void Join() { thread_.join(); }
    uint64_t Sent() const { return sent_; }
    uint64_t Handled() const { return handled_; }  // acknowledged as handled, from packet 1 on
    uint64_t Acknowledged() const { return acked_; }
    bool Started() const { return started_; }
    const std::string& Error() const { return error_; }
    const std::string& End() const { return end_; }

private:
    void Take(const ChannelAck* acks, int n) {
        for (int i = 0; i < n; ++i) {
            if (acks[i].outcome == KESP_ACK_HANDLED && handled_ + 1 == acks[i].first) handled_ = acks[i].last;
            acked_ = acks[i].last;
        }
    }
    void Run() {
        ChannelHandle peer = ChannelConnectAcked(KESP_NOTIFY_CHANNEL, 20000);
        if (!peer) {
            error_ = ChannelLastError();
            return;
        }
        started_ = true;
        ChannelAck acks[64];
        for (uint64_t n = 1;; ++n) {
            const std::string note = Notification("Count", "{\"p\":" + std::to_string(id_) + ",\"n\":" + std::to_string(n) + "}");
            if (ChannelSendText(peer, note.c_str()) != 0) break;
            sent_ = n;
            if (n % 64 == 0) {
                const int got = ChannelReadAcks(peer, acks, 64, 0);
                if (got > 0) Take(acks, got);
            }
        }
        for (;;) {
            const int got = ChannelReadAcks(peer, acks, 64, 20000);
            if (got <= 0) {
                end_ = ChannelLastError();
                break;
            }
            Take(acks, got);
        }
        ChannelDestroy(peer);
    }

    const int id_;
    std::thread thread_;
    std::atomic<uint64_t> sent_{0}, handled_{0}, acked_{0};
    std::atomic<bool> started_{false};
    std::string error_, end_;
};

// The host's "handled P N" lines after it closed its state.
std::map<int, uint64_t> HandledPerPeer(const Process& host) {
    std::map<int, uint64_t> handled;
    for (const std::string& line : host.Lines()) {
        int p = 0;
        unsigned long long n = 0;
        if (std::sscanf(line.c_str(), "handled %d %llu", &p, &n) == 2) handled[p] = n;
    }
    return handled;
}

// A stop in the middle of a flood from peers that asked for
// acknowledgements: the host ends soon, and each peer's acknowledgements
// say exactly how many of its packets the host handled, from the first on.
TEST(E2eAckStop, AStopDuringAFloodAcknowledgesExactlyWhatWasHandled) {
    ScopedIpcDir ipcDir;
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Process host(E2E_VESKA_HOST, {ScriptPath("acked_counter.lua")});
        ASSERT_TRUE(host.WaitForLine("ready", kStartLimit)) << host.Describe();
        std::vector<std::unique_ptr<AckedFlooder>> peers;
        for (int p = 1; p <= 3; ++p) peers.push_back(std::make_unique<AckedFlooder>(p));
        // Until each peer has some packets handled: the flood is under way.
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < kWaitLimit) {
            bool all = true;
            for (const auto& peer : peers) all = all && peer->Handled() >= 2000;
            if (all) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(host.Signal(signal));
        const auto signalled = std::chrono::steady_clock::now();
        const auto status = host.WaitExit(kWaitLimit);
        std::printf("signal %d: the host ended %.3f s after it\n", signal,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count());
        ASSERT_TRUE(status && status->exited && status->code == 0) << host.Describe();
        for (auto& peer : peers) peer->Join();
        const auto handled = HandledPerPeer(host);
        EXPECT_EQ(std::count(host.Lines().begin(), host.Lines().end(), std::string("closed")), 1) << host.Describe();
        for (int p = 1; p <= 3; ++p) {
            const AckedFlooder& peer = *peers[p - 1];
            SCOPED_TRACE(p);
            ASSERT_TRUE(peer.Started()) << peer.Error();
            ASSERT_TRUE(handled.count(p)) << host.Describe();
            EXPECT_EQ(peer.Handled(), handled.at(p)) << "sent " << peer.Sent() << ", " << peer.End();
            EXPECT_EQ(peer.Acknowledged(), peer.Handled()) << "only handled packets are acknowledged";
            // Every packet whose send succeeded was in the system at the
            // stop, so it was read and handled: nothing is lost.
            EXPECT_EQ(peer.Handled(), peer.Sent());
            std::printf("peer %d: sent %llu, handled and acknowledged %llu\n", p,
                        static_cast<unsigned long long>(peer.Sent()), static_cast<unsigned long long>(peer.Handled()));
        }
        for (const std::string& line : host.Lines()) EXPECT_NE(line.rfind("gap ", 0), 0u) << line;
    }
}

// A slow drain is cut by --stop-wait, which says how much it left.
TEST(E2eAckStop, StopWaitCapsASlowDrainAndSaysWhatItLeft) {
    ScopedIpcDir ipcDir;
    Process host(E2E_VESKA_HOST, {"--stop-wait", "0.5", ScriptPath("load.lua"), "3000000"});
    ASSERT_TRUE(host.WaitForLine("ready", kStartLimit)) << host.Describe();
    std::string lines;
    for (int n = 1; n <= 2000; ++n) lines += Notification("Count", std::to_string(n)) + "\n";
    const SendRun sent = RunSend({"--lines"}, lines);
    ASSERT_EQ(sent.code, 0) << sent.err;
    ASSERT_TRUE(host.Signal(SIGTERM));
    const auto signalled = std::chrono::steady_clock::now();
    const auto status = host.WaitExit(kWaitLimit);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    ASSERT_TRUE(status && status->exited && status->code == 0) << host.Describe();
    EXPECT_NE(host.Err().find("veska-host: --stop-wait of 0.5 s is over: leaving "), std::string::npos) << host.Describe();
    EXPECT_NE(host.Err().find(" received notifications undispatched and 0 bytes unread"), std::string::npos)
        << host.Describe();
    std::printf("the host ended %.3f s after the signal\n", seconds);
}

// Three peers send 11 MiB of a 16 MiB packet each and stall, which fills
// the channel's byte bound with unfinished packets; a moving sender of a
// 2 MiB packet and a one-line note come after. The stalled peers are
// disconnected after the stall time-out, the others are handled.
TEST(E2eAckStall, StalledSendersAreCutAndTheOthersGoOn) {
    ScopedIpcDir ipcDir;
    Process host(E2E_VESKA_HOST, {"--verbose", "--stall-timeout", "1", ScriptPath("recorder.lua")});
    ASSERT_TRUE(host.WaitForLine("ready", kStartLimit)) << host.Describe();
    const std::string socketPath = ipcDir.Path() + "/channel-33.sock";
    const auto rawPeer = [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        const uint32_t hello[4] = {0x5053454Bu, 1, KESP_MAX_PACKET_SIZE, 1};
        EXPECT_EQ(write(fd, hello, sizeof hello), static_cast<ssize_t>(sizeof hello));
        return fd;
    };
    std::vector<int> stalled;
    std::vector<std::thread> writers;
    const std::string chunk(64 * 1024, ' ');
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(rawPeer());
        writers.emplace_back([fd = stalled.back(), &chunk] {
            for (size_t sent = 0; sent < 11u * 1024 * 1024;) {
                const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0) return;  // cut off
                sent += static_cast<size_t>(n);
            }
        });
    }
    // Long enough for the three to fill the bound (the third one's bytes
    // wait in the system, as it still writes).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A sender that moves slowly: 2 MiB in 64 KiB pieces, one every 50 ms.
    std::atomic<bool> movingDone{false};
    std::thread moving([&] {
        const std::string body = "\"" + std::string(2 * 1024 * 1024 - 64, 'm') + "\"";
        const std::string note = Notification("Record", body);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        const uint32_t head[4] = {0x5053454Bu, 1, static_cast<uint32_t>(note.size()), 1};
        if (send(fd, head, sizeof head, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof head)) return;
        for (size_t at = 0; at < note.size(); at += 64 * 1024) {
            const size_t n = std::min<size_t>(64 * 1024, note.size() - at);
            if (send(fd, note.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        movingDone = true;
        close(fd);
    });
    const auto start = std::chrono::steady_clock::now();
    const SendRun canary = RunSend({"--ack", "--timeout", "10", "--handler", "Record", "--body", "\"canary\""});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(canary.code, 0) << canary.err << host.Describe();
    std::printf("the canary was handled after %.2f s\n", seconds);
    // The note does not wait for the cut (the reserve takes it), so the cut
    // is awaited before the stalled writers are ended.
    EXPECT_TRUE(host.WaitForStderr("disconnected a peer that sent nothing in the middle of a packet", kWaitLimit))
        << host.Describe();
    // Ends the writers that still write, also when nothing was cut.
    for (int fd : stalled) shutdown(fd, SHUT_RDWR);
    for (std::thread& writer : writers) writer.join();
    moving.join();
    EXPECT_TRUE(movingDone) << "the moving sender was cut";
    EXPECT_TRUE(host.WaitForLine("call \"Record\" \"canary\"", kWaitLimit)) << host.Describe();
    // The moving sender's 2 MiB packet was handled whole.
    EXPECT_TRUE(host.WaitForLineStartingWith("call \"Record\" \"mmmm", kWaitLimit).has_value()) << host.Describe();
    for (int fd : stalled) close(fd);
    host.Signal(SIGTERM);
    const auto status = host.WaitExit(kWaitLimit);
    EXPECT_TRUE(status && status->exited && status->code == 0) << host.Describe();
}

}  // namespace
}  // namespace e2e
