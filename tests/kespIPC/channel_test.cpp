// The channel library over real sockets, threads and processes.
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kesptest;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the channel library end to end: a test creates a server, lets peers connect from threads or
// forked children, and checks the packets and disconnect records that come back for order, content
// and number. Sockets are read only inside a wait, so a test either waits itself or keeps a
// listener thread waiting; taking an event out of the queue is a separate step, and tests that
// hold it back drive the queue to its packet or byte bound. Senders run into that bound too, so a
// child is reaped only after its packets were taken or the server was closed. A looping listener
// is released by closing the server, then joined, and the handle is destroyed last.
constexpr uint32_t kChannel = 33;

// A packet body that carries its index, so order and loss can be checked.
std::string Numbered(uint32_t index, size_t size) {
    // The index and the marker take the first eight bytes, so a smaller size is raised to 8:
    // Numbered(5, 3) is eight bytes long. Without that the two copies below would write past the
    // string.
    std::string s(std::max<size_t>(size, 8), 'x');
    std::memcpy(&s[0], &index, 4);
    std::memcpy(&s[4], "#idx", 4);
    // The letters shift with the index, so neighbouring packets differ at every position of the
    // pattern and a body pieced together from two of them is noticed. For index 3 the byte at 8 is
    // 'a' + 11 = 'l', for index 4 it is 'm'.
    for (size_t i = 8; i < s.size(); ++i) s[i] = static_cast<char>('a' + (index + i) % 26);
    return s;
}
uint32_t IndexOf(const std::string& s) {
    uint32_t v = 0;
    // A body shorter than four bytes yields 0, which is also the index of the first packet;
    // callers that must tell the two apart have to compare the bytes as well. The copy uses the
    // machine's byte order, as Numbered does.
    if (s.size() >= 4) std::memcpy(&v, s.data(), 4);
    return v;
}

// Sends packets from a child process through the library.
pid_t SpawnSender(const std::vector<std::pair<std::string, bool>>& packets) {
    // The value the lambda returns becomes the child's exit status, which the tests read with
    // WaitChild: 10 for no connection, 11 for a failed send, 0 for success. The list may be
    // captured by reference because the child works on its own copy of the memory.
    return Fork([&packets] {
        ChannelHandle h = ChannelConnect(kChannel);
        if (!h) return 10;
        for (const auto& p : packets)
            if (ChannelSend(h, p.first.data(), static_cast<uint32_t>(p.first.size()), p.second) != 0) return 11;
        ChannelDestroy(h);
        return 0;
    });
}

// Writes all frames with as few writes as the kernel allows, so the server
// sees large reads of many frames at once.
pid_t SpawnBulkWriter(const std::string& socketPath, uint32_t count, size_t size) {
    // Speaks the wire format itself, a hello and then the frames, so that the library's one send
    // per packet does not space them out. The whole stream is built before connecting, which keeps
    // the writes dense.
    return Fork([=] {
        std::string all = Hello();
        for (uint32_t i = 0; i < count; ++i) all += Frame(Numbered(i, size), false);
        RawPeer raw(socketPath);
        raw.Write(all);
        // A failure that Write records stays in the child's copy of the test state, where the
        // parent cannot see it. Turning it into exit status 12 makes the parent's check of the
        // status fail.
        return ::testing::Test::HasFailure() ? 12 : 0;
    });
}

pid_t SpawnNumberedSender(uint32_t count, size_t size) {
    return Fork([count, size] {
        ChannelHandle h = ChannelConnect(kChannel);
        if (!h) return 10;
        for (uint32_t i = 0; i < count; ++i) {
            std::string s = Numbered(i, size);
            if (ChannelSend(h, s.data(), static_cast<uint32_t>(s.size()), 0) != 0) return 11;
        }
        ChannelDestroy(h);
        return 0;
    });
}

// Blocks until thread `tid` of this process sleeps in epoll or poll, so a
// test can act on a wait that is really blocked (not one about to start).
void UntilBlockedInKernelWait(pid_t tid) {
    // The kernel names here the function in which a thread sleeps. The path needs the kernel's
    // thread id, which is why the listener threads publish gettid() and not their std::thread id.
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/wchan";
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        std::ifstream in(path);
        std::string wchan;
        in >> wchan;
        // Matches the kernel's names for both kinds of wait, such as ep_poll for epoll. A thread
        // that sleeps on a mutex or a condition variable shows another name and does not count as
        // waiting on the sockets.
        if (wchan.find("poll") != std::string::npos) return;
        if (wchan.empty() || wchan == "0") return;  // not shown by this kernel: go on unchecked
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Recorded without ending the test: the caller goes on, and its own counts then show what
    // state the listener was in.
    ADD_FAILURE() << "thread " << tid << " never blocked";
}

// Blocks until process `pid` has slept for 20 ms on end, as a sender does
// once the socket is full: from then on only the library can wake a reader
// that waits for room (the peer's socket reports no new bytes).
void UntilAsleep(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Counts sleeping samples in a row, about a millisecond apart; a single other state starts the
    // count again, so 19 sleeping samples followed by a running one count as 0. When the deadline
    // passes the function returns without recording a failure.
    for (int asleep = 0; asleep < 20 && Clock::now() < deadline;) {
        std::ifstream in(path);
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name may itself contain blanks and parentheses, so the search starts from
        // the end. In "12 (a) b) S 1" the last ')' is at position 8 and the state letter at
        // position 10.
        const size_t end = stat.rfind(')');  // the state follows the command name
        // An empty or cut-off read, as when the process is already gone, has no ')' or nothing
        // after it; the two bounds checks make that count as not sleeping instead of reading past
        // the string.
        const bool sleeping = end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
        asleep = sleeping ? asleep + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Ends a listener thread however the test leaves its scope.
struct CloseAndJoin {
    ChannelHandle server;
    // Refers to a thread that the test owns, so the guard has to be declared after that thread. It
    // is then destroyed first and joins it; a std::thread destroyed while still joinable ends the
    // whole program.
    std::thread& thread;
    ~CloseAndJoin() {
        // On the normal path the test has already closed the server and joined the thread, and the
        // guard does nothing. It matters when a failed ASSERT returns from the middle of the test
        // body.
        if (!thread.joinable()) return;
        // Closing comes before joining: the listener may be blocked in a wait of up to a minute,
        // and the close is what ends that wait.
        ChannelClose(server);
        thread.join();
    }
};

class Channel : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each one starts with a directory of
    // its own and can use the same channel number without meeting a socket that an earlier test
    // left.
    TempIpcDir dir;
};

// ---------------------------------------------------------------- transfer

TEST_F(Channel, PacketsArriveInOrderWithTextFlagLengthAndNul) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();

    // Larger than the 64 KiB that the fairness test at the end counts as one read, so on that
    // measure the body has to be put together from several reads.
    std::string big(100 * 1024, 'b');
    std::string max(KESP_MAX_PACKET_SIZE, '\0');
    // Marks the largest packet sparsely. The step is 3 short of 4096, so the mark moves within
    // each page, and its value changes too: offset 4093 holds 0xFD, offset 8186 holds 0xFA. A page
    // that is lost, repeated or moved therefore shows.
    for (size_t i = 0; i < max.size(); i += 4093) max[i] = static_cast<char>(i);
    // The bodies with zero bytes inside and with no bytes at all show that the length alone
    // delimits a packet. The explicit length 4 is needed, as a plain literal would end at its
    // first zero byte. An empty packet also follows the largest one directly, so anything left
    // over from that one would show in it.
    const std::vector<std::pair<std::string, bool>> packets = {
        {"hello", true},
        {"", true},
        {std::string("a\0b\0", 4), false},
        {"{\"head\":\"zindle://notify/X\"}", true},
        {big, true},
        {max, false},
        {"", false},
        {"last", true},
    };
    pid_t child = SpawnSender(packets);

    for (size_t i = 0; i < packets.size(); ++i) {
        Received r = Next(server);
        ASSERT_EQ(r.code, KESP_EVENT_PACKET) << "packet " << i;
        // Compares inside EXPECT_TRUE so that a mismatch reports only the packet's number;
        // EXPECT_EQ would print both bodies, up to the size limit.
        EXPECT_TRUE(r.bytes == packets[i].first) << "packet " << i << " has other bytes";
        EXPECT_EQ(r.isText, packets[i].second) << "packet " << i;
        EXPECT_TRUE(r.nulTerminated) << "packet " << i;
        // The server numbers packets from 1, so the packet at index 0 has sequence 1. With a
        // single peer the numbers have no gaps.
        EXPECT_EQ(r.sequence, i + 1);
        EXPECT_EQ(r.pid, child);
    }
    Received gone = Next(server);
    ASSERT_EQ(gone.code, KESP_EVENT_DISCONNECT);
    EXPECT_EQ(gone.record.pid, child);
    EXPECT_EQ(gone.record.reason, static_cast<uint32_t>(KESP_DISCONNECT_CLOSED));
    // Every completed packet counts, the two empty ones included, which makes 8 here.
    EXPECT_EQ(gone.record.packets, packets.size());
    EXPECT_EQ(gone.record.channel, kChannel);
    // Reaped after the events were read, not before: the child's sends need the server to read the
    // socket, and that happens only in the waits above. Waiting for the child first could leave
    // both sides blocked.
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_EQ(ChannelWaitForEvent(server, 100), KESP_EVENT_TIMEOUT);
    ChannelDestroy(server);
}

TEST_F(Channel, SeveralPeersInterleaveAndEachKeepsItsOrder) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    constexpr uint32_t kPeers = 4, kPackets = 3000;
    std::map<pid_t, uint32_t> next;  // next index expected from each sender
    std::map<pid_t, int> departures;
    // The four senders use bodies of 16, 56, 96 and 136 bytes, so their frame boundaries fall at
    // different places in the server's reads.
    for (uint32_t k = 0; k < kPeers; ++k) next[SpawnNumberedSender(kPackets, 16 + 40 * k)] = 0;

    while (departures.size() < kPeers) {
        Received r = Next(server);
        ASSERT_TRUE(r.code == KESP_EVENT_PACKET || r.code == KESP_EVENT_DISCONNECT) << r.code;
        // Checked before the map is indexed below, because operator[] would quietly add an entry
        // for an unknown pid with 0 as its expected index and so accept its first packet.
        ASSERT_TRUE(next.count(r.pid)) << "unknown sender " << r.pid;
        if (r.code == KESP_EVENT_PACKET) {
            ASSERT_EQ(departures.count(r.pid), 0u) << "packet after its sender's disconnect";
            ASSERT_EQ(IndexOf(r.bytes), next[r.pid]) << "sender " << r.pid << " out of order";
            ++next[r.pid];
        } else {
            ++departures[r.pid];
            // The departure has to be queued behind the peer's last packet. One that overtook even
            // a single packet would find the count below kPackets here, and the late packet would
            // then fail the check above.
            EXPECT_EQ(next[r.pid], kPackets) << "disconnect before all packets of " << r.pid;
            EXPECT_EQ(r.record.reason, static_cast<uint32_t>(KESP_DISCONNECT_CLOSED));
        }
    }
    for (auto& [pid, count] : next) EXPECT_EQ(WaitChild(pid), 0) << pid;
    EXPECT_EQ(ChannelWaitForEvent(server, 100), KESP_EVENT_TIMEOUT) << "one disconnect per peer";
    ChannelDestroy(server);
}

TEST_F(Channel, OversizePacketIsRefusedBeforeAnythingIsSent) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ChannelHandle peer = ChannelConnect(kChannel);
    ASSERT_NE(peer, 0u) << ChannelLastError();

    std::vector<char> tooBig(size_t{KESP_MAX_PACKET_SIZE} + 1, 'z');
    // One byte over the limit. The refusal has to come before the header is written: a header
    // already on the wire would announce a body that never comes, and the server would drop the
    // peer or take "after" for part of that body.
    EXPECT_EQ(ChannelSend(peer, tooBig.data(), static_cast<uint32_t>(tooBig.size()), 1), -1);
    EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_TOO_LARGE) << ChannelLastError();
    ASSERT_EQ(ChannelSendText(peer, "after"), 0) << ChannelLastError();

    Received r = Next(server);
    ASSERT_EQ(r.code, KESP_EVENT_PACKET);
    EXPECT_EQ(r.bytes, "after") << "the refused packet must leave no trace on the connection";
    ChannelDestroy(peer);
    EXPECT_EQ(Next(server).code, KESP_EVENT_DISCONNECT);
    ChannelDestroy(server);
}

// A peer that sends bad input is dropped with its disconnect; its earlier
// packets, the other peers and the server go on.
TEST_F(Channel, BadPeerIsDroppedWithoutHarmToOthers) {
    // A valid hello and one complete frame. Cases that begin with it put their fault behind a
    // packet that is already whole, which must still be delivered before the disconnect.
    const std::string good = Hello() + Frame("ok");
    struct Case {
        const char* name;
        std::string bytes;  // written by the bad peer before it goes away
        bool killed;        // the bad peer is a process killed after writing
        // The reason depends on where the stream goes wrong. An end between frames counts as
        // closed, even straight after the hello; an end inside a frame counts as truncated, such
        // as 3 of a header's 8 bytes or 10 of 100 body bytes. A length over the limit is refused
        // from the header alone, with three body bytes sent.
        uint32_t reason;
        // False for the wrong hello although a valid frame follows it: nothing behind a refused
        // hello may be delivered.
        bool sendsOk;       // its "ok" packet comes first
    } cases[] = {
        {"wrong hello", "HELO" + std::string("\1\0\0\0", 4) + Frame("ok"), false, KESP_DISCONNECT_MALFORMED, false},
        {"unknown flag bits", good + FrameHeader(1, 0x80) + "x", false, KESP_DISCONNECT_MALFORMED, true},
        {"length above the limit", good + FrameHeader(KESP_MAX_PACKET_SIZE + 1, 1) + "abc", false,
         KESP_DISCONNECT_OVERSIZE, true},
        {"cut inside a header", good + FrameHeader(5, 1).substr(0, 3), false, KESP_DISCONNECT_TRUNCATED, true},
        {"cut inside a body", good + FrameHeader(100, 1) + std::string(10, 'q'), false, KESP_DISCONNECT_TRUNCATED,
         true},
        {"killed inside a frame", good + FrameHeader(100000, 1) + std::string(5000, 'k'), true,
         KESP_DISCONNECT_TRUNCATED, true},
        {"only a hello", Hello(), false, KESP_DISCONNECT_CLOSED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelHandle server = ChannelCreate(kChannel);
        ASSERT_NE(server, 0u) << ChannelLastError();
        // Connected before the bad peer and used before and after it, so the test can show that
        // this connection outlives the drop.
        ChannelHandle other = ChannelConnect(kChannel);
        ASSERT_NE(other, 0u) << ChannelLastError();
        ASSERT_EQ(ChannelSendText(other, "before"), 0);
        Received first = Next(server);
        ASSERT_EQ(first.code, KESP_EVENT_PACKET);
        ASSERT_EQ(first.bytes, "before");
        // Every later event is compared with this id, which is how the test knows whether it
        // concerns the healthy peer or the bad one.
        const uint32_t otherId = first.peerId;

        if (c.killed) {
            // The pipe tells the parent that the child has written its bytes. The child sends the
            // signal to itself only after that, so the kill always falls behind the partial frame.
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            std::string path = dir.SocketPath(kChannel);
            pid_t child = Fork([&] {
                RawPeer raw(path);
                raw.Write(c.bytes);
                char b = 1;
                if (write(ready[1], &b, 1) != 1) return 1;
                // SIGKILL runs no destructors and no exit handlers; the kernel alone closes the
                // socket. The return below is there for the lambda's result type and is not
                // reached.
                raise(SIGKILL);
                return 0;
            });
            // With the parent's copy of the write end closed, a child that dies early makes the
            // read below return 0 and fail the check, instead of blocking for good.
            close(ready[1]);
            char b;
            ASSERT_EQ(read(ready[0], &b, 1), 1);
            close(ready[0]);
            EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
        } else {
            // Lives only to the end of this branch. The cases that stop inside a frame depend on
            // that, because the server can tell a cut from a pause only once the connection ends.
            RawPeer raw(dir.SocketPath(kChannel));
            raw.Write(c.bytes);
        }

        if (c.sendsOk) {
            Received ok = Next(server);
            ASSERT_EQ(ok.code, KESP_EVENT_PACKET);
            EXPECT_EQ(ok.bytes, "ok");
            EXPECT_NE(ok.peerId, otherId);
        }
        Received dropped = Next(server);
        ASSERT_EQ(dropped.code, KESP_EVENT_DISCONNECT);
        EXPECT_NE(dropped.peerId, otherId);
        EXPECT_EQ(dropped.record.reason, c.reason);

        ASSERT_EQ(ChannelSendText(other, "after"), 0);
        Received after = Next(server);
        ASSERT_EQ(after.code, KESP_EVENT_PACKET);
        EXPECT_EQ(after.bytes, "after");
        // The same id as before the bad peer came: the connection was kept, not replaced.
        EXPECT_EQ(after.peerId, otherId);
        ChannelDestroy(other);
        Received otherGone = Next(server);
        ASSERT_EQ(otherGone.code, KESP_EVENT_DISCONNECT);
        EXPECT_EQ(otherGone.peerId, otherId);
        EXPECT_EQ(otherGone.record.reason, static_cast<uint32_t>(KESP_DISCONNECT_CLOSED));
        EXPECT_EQ(ChannelWaitForEvent(server, 50), KESP_EVENT_TIMEOUT);
        ChannelDestroy(server);
    }
}

TEST_F(Channel, PeerOfAnotherUserIsDroppedSilently) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    // Let the other user reach the socket at all; the credential check is
    // what must keep it out.
    ASSERT_EQ(chmod(dir.root().c_str(), 0711), 0);
    // Search permission on both directories lets the other user reach the path, and connecting to
    // a Unix socket on Linux needs write permission on the socket file, hence the mode set next.
    ASSERT_EQ(chmod(dir.ipc().c_str(), 0711), 0);
    ASSERT_EQ(chmod(dir.SocketPath(kChannel).c_str(), 0666), 0);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::string path = dir.SocketPath(kChannel);
    pid_t intruder = Fork([&] {
        alarm(60);  // never outlive a failed test
        // The group is changed first, because after giving up user 0 the process may no longer
        // change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 20;
        RawPeer raw(path);
        raw.Write(Hello() + Frame("intruder"));
        char b = 1;
        if (write(ready[1], &b, 1) != 1) return 21;
        char c;
        // Blocks until the server ends the connection. A byte received would mean that the server
        // answered a peer it should have dropped, which the child reports as 22.
        ssize_t n = read(raw.fd(), &c, 1);  // the server hangs up on us
        return n <= 0 ? 0 : 22;
    });
    close(ready[1]);
    char b;
    // Once this byte arrives the intruder's connection is already in the listening queue, ahead of
    // the one made below. The server therefore comes to the intruder first, and receiving "mine"
    // shows that it got past it.
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    close(ready[0]);

    // Our own peer speaks by hand: the library's peer side would rightly
    // refuse the loosened directory.
    RawPeer mine(path);
    mine.Write(Hello() + Frame("mine"));
    Received r = Next(server);
    ASSERT_EQ(r.code, KESP_EVENT_PACKET);
    EXPECT_EQ(r.bytes, "mine");
    // The server deals with connections only during a wait, and Next above supplied one. Reaping
    // the child before that would wait for a hang-up that nobody carries out.
    EXPECT_EQ(WaitChild(intruder), 0) << "the other user's connection must be closed by the server";
    mine.Close();
    Received gone = Next(server);
    ASSERT_EQ(gone.code, KESP_EVENT_DISCONNECT);
    EXPECT_EQ(gone.peerId, r.peerId) << "only our own peer's departure is reported";
    EXPECT_EQ(ChannelWaitForEvent(server, 100), KESP_EVENT_TIMEOUT);
    ChannelDestroy(server);
}

// ---------------------------------------------------------------- servers and directories

TEST_F(Channel, NumberHeldByALiveServerIsRefusedAndFreedByClose) {
    ChannelHandle first = ChannelCreate(kChannel);
    ASSERT_NE(first, 0u) << ChannelLastError();
    EXPECT_EQ(ChannelCreate(kChannel), 0u);
    EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_IN_USE) << ChannelLastError();
    // The child exits with 0 exactly when its create is refused, so the expected status 0 stands
    // for the refusal.
    pid_t other = Fork([] { return ChannelCreate(kChannel) == 0 ? 0 : 1; });
    EXPECT_EQ(WaitChild(other), 0) << "another process must not take a live server's number";
    ChannelHandle elsewhere = ChannelCreate(kChannel + 1);
    EXPECT_NE(elsewhere, 0u) << "other numbers are independent";

    // Closing, not destroying, is what frees the number. The old handle stays valid beside the new
    // server, and a wait on it further down gives CLOSED, not INVALID.
    ChannelClose(first);
    ChannelHandle second = ChannelCreate(kChannel);
    ASSERT_NE(second, 0u) << "a closed server frees its number: " << ChannelLastError();
    ChannelHandle peer = ChannelConnect(kChannel);
    ASSERT_NE(peer, 0u) << ChannelLastError();
    ASSERT_EQ(ChannelSendText(peer, "to the new one"), 0);
    Received r = Next(second);
    EXPECT_EQ(r.bytes, "to the new one");
    EXPECT_EQ(ChannelWaitForEvent(first, 0), KESP_EVENT_CLOSED);
    ChannelDestroy(peer);
    ChannelDestroy(first);
    ChannelDestroy(second);
    ChannelDestroy(elsewhere);
}

TEST_F(Channel, SocketLeftByACrashedServerIsReplaced) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t crashed = Fork([&] {
        if (!ChannelCreate(kChannel)) return 1;
        char b = 1;
        if (write(ready[1], &b, 1) != 1) return 2;
        // Keeps the server alive until the parent kills it. A return from here would let the child
        // end in an orderly way, and the test needs one that had no chance to clean up.
        pause();
        return 0;
    });
    close(ready[1]);
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    close(ready[0]);
    // The dead process can no longer answer, but a killed process removes no files, so its socket
    // stays in the directory.
    kill(crashed, SIGKILL);
    EXPECT_EQ(WaitChild(crashed), 128 + SIGKILL);

    struct stat st;
    ASSERT_EQ(stat(dir.SocketPath(kChannel).c_str(), &st), 0) << "the dead server left its socket";
    // The file exists but nobody listens on it. A peer gets the same error code as in the next
    // test, where not even the directory is there.
    EXPECT_EQ(ChannelConnect(kChannel), 0u);
    EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_NOT_LISTENING);
    // The whole sentence is compared, path and advice included, so a change to the library's
    // wording has to be made here and in the two other tests that spell it out.
    EXPECT_EQ(std::string(ChannelLastError()),
              "nothing is listening on channel 33 at " + dir.SocketPath(kChannel) +
                  " (the directory comes from KESP_IPC_DIR); start the host first, or give the host and this "
                  "program the same KESP_IPC_DIR");

    // Create must tell a dead server's socket from a live one's: this one is replaced, while in
    // the test before it a number in use is refused with KESP_ERROR_IN_USE.
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ChannelHandle peer = ChannelConnect(kChannel);
    ASSERT_NE(peer, 0u) << ChannelLastError();
    ASSERT_EQ(ChannelSendText(peer, "fresh"), 0);
    EXPECT_EQ(Next(server).bytes, "fresh");
    ChannelDestroy(peer);
    ChannelDestroy(server);
}

TEST_F(Channel, MissingDirectoryIsCreatedPrivate) {
    // A directory that does not exist is no directory error for a peer; it only means that no host
    // has started yet.
    EXPECT_EQ(ChannelConnect(kChannel), 0u);
    EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_NOT_LISTENING);
    EXPECT_EQ(std::string(ChannelLastError()),
              "nothing is listening on channel 33 at " + dir.SocketPath(kChannel) +
                  " (the directory comes from KESP_IPC_DIR); start the host first, or give the host and this "
                  "program the same KESP_IPC_DIR");
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory would fail the check below.
    ASSERT_EQ(lstat(dir.ipc().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the permission bits together with the set-id and sticky bits and drops the
    // file type, so an extra special bit would be noticed as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ChannelDestroy(server);
}

TEST_F(Channel, UnsafeDirectoryIsRefusedByServerAndPeer) {
    struct Case {
        const char* name;
        // Puts one kind of unacceptable entry at path. The cases for open directories set their
        // mode with chmod, because the mode given to mkdir is reduced by the process's umask and
        // could come out stricter than the case needs.
        std::function<void(const std::string& path, const std::string& root)> make;
        const char* message;
    } cases[] = {
        {"a regular file", [](const std::string& p, const std::string&) { close(creat(p.c_str(), 0600)); },
         "is not a directory"},
        {"open to others", [](const std::string& p, const std::string&) { mkdir(p.c_str(), 0700); chmod(p.c_str(), 0755); },
         "has mode 0755"},
        {"open to the group", [](const std::string& p, const std::string&) { mkdir(p.c_str(), 0700); chmod(p.c_str(), 0770); },
         "has mode 0770"},
        {"a symbolic link", [](const std::string& p, const std::string& root) {
             // The link leads to a directory that would be accepted by itself, with this owner and
             // mode 0700, so the refusal can only come from the link.
             std::string real = root + "/real";
             mkdir(real.c_str(), 0700);
             if (symlink(real.c_str(), p.c_str()) != 0) ADD_FAILURE() << "symlink";
         }, "is a symbolic link; it must be a real directory"},
        {"owned by another user", [](const std::string& p, const std::string&) {
             mkdir(p.c_str(), 0700);
             if (chown(p.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown needs root";
         }, "belongs to user 65534, not to user 0 (the directory comes from KESP_IPC_DIR); run both sides as "
            "the same user, or set KESP_IPC_DIR to a directory of your own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can give a directory away, and the expected message names user 0 as the one
        // who runs the test.
        if (std::string(c.name) == "owned by another user" && geteuid() != 0) continue;
        // Each case gets a directory of its own, as the entry made for one case would be in the
        // way of the next. The fixture's directory is not used here.
        TempIpcDir own;
        c.make(own.ipc(), own.root());
        EXPECT_EQ(ChannelCreate(kChannel), 0u);
        std::string error = ChannelLastError();
        EXPECT_NE(error.find(own.ipc()), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_DIRECTORY) << error;
        // The peer applies the same checks as the server: a peer that skipped them would report
        // that nothing is listening, since no server could start there.
        EXPECT_EQ(ChannelConnect(kChannel), 0u);
        error = ChannelLastError();
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_DIRECTORY) << error;
    }
}

// The refusal names where the directory came from, so that a user can make
// both sides meet: KESP_IPC_DIR, XDG_RUNTIME_DIR or the default.
TEST_F(Channel, NothingListeningNamesTheSourceOfTheDirectory) {
    const std::string xdg = dir.root() + "/xdg";
    ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
    // A channel nobody else serves, so that the default directory of a
    // machine that runs a host does not answer.
    constexpr uint32_t kUnused = 4093;
    // Made from the effective user id, as the library does, so for user 1000 the directory is
    // /tmp/kesp-ipc-1000.
    const std::string defaultDir = "/tmp/kesp-ipc-" + std::to_string(geteuid());
    struct Case {
        const char* ownDir;  // KESP_IPC_DIR, or null: unset
        const char* xdgDir;  // XDG_RUNTIME_DIR, or null: unset
        std::string message;
    } cases[] = {
        {dir.ipc().c_str(), xdg.c_str(),
         "nothing is listening on channel 4093 at " + dir.SocketPath(kUnused) +
             " (the directory comes from KESP_IPC_DIR); start the host first, or give the host and this program "
             "the same KESP_IPC_DIR"},
        {nullptr, xdg.c_str(),
         "nothing is listening on channel 4093 at " + xdg + "/kesp-ipc/channel-4093.sock (the directory comes "
             "from XDG_RUNTIME_DIR, as KESP_IPC_DIR is not set); start the host first, or give the host and this "
             "program the same KESP_IPC_DIR"},
        {nullptr, nullptr,
         "nothing is listening on channel 4093 at " + defaultDir + "/channel-4093.sock (the default directory, as "
             "neither KESP_IPC_DIR nor XDG_RUNTIME_DIR is set); start the host first, or give the host and this "
             "program the same KESP_IPC_DIR"},
    };
    const char* savedXdg = std::getenv("XDG_RUNTIME_DIR");
    // Copied because the calls to setenv and unsetenv in the loop may invalidate the pointer that
    // getenv returned. Afterwards that pointer serves only to tell whether the variable was set at
    // all.
    const std::string xdgBefore = savedXdg ? savedXdg : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The library has to look up both variables at each connect, since they change between
        // cases within one process. Unsetting is a case of its own and differs from setting an
        // empty value.
        c.ownDir ? setenv("KESP_IPC_DIR", c.ownDir, 1) : unsetenv("KESP_IPC_DIR");
        c.xdgDir ? setenv("XDG_RUNTIME_DIR", c.xdgDir, 1) : unsetenv("XDG_RUNTIME_DIR");
        // The checks in this loop do not end the test on a failure, so the code below that
        // restores the environment for later tests is still reached.
        EXPECT_EQ(ChannelConnect(kUnused), 0u);
        EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_NOT_LISTENING);
        EXPECT_EQ(std::string(ChannelLastError()), c.message);
    }
    savedXdg ? setenv("XDG_RUNTIME_DIR", xdgBefore.c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
    setenv("KESP_IPC_DIR", dir.ipc().c_str(), 1);
}

// A server of another user in a directory of this user's (root hands the
// directory over and back) is named with its user and what to do.
TEST_F(Channel, ServerOfAnotherUserIsNamedWithWhatToDo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    ASSERT_EQ(chmod(dir.root().c_str(), 0711), 0);  // the other user passes through to its directory
    ASSERT_EQ(mkdir(dir.ipc().c_str(), 0700), 0);
    // The server can start only in a directory that belongs to its own user. Ownership therefore
    // goes to the other user first and comes back to root before the connect.
    ASSERT_EQ(chown(dir.ipc().c_str(), 65534, 65534), 0);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t server = Fork([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 1;
        ChannelHandle channel = ChannelCreate(kChannel);
        if (!channel) return 2;
        char b = 'r';
        // Reports that the server is up and then blocks on the second pipe, so the server is still
        // alive while the parent changes the directory's owner and tries to connect.
        if (write(ready[1], &b, 1) != 1 || read(done[0], &b, 1) != 1) return 3;
        ChannelDestroy(channel);
        return 0;
    });
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    // With the directory root's again, the peer's directory check passes and the refusal comes
    // from the user the server runs as. Without this line the test would meet the directory error
    // of the tests above.
    ASSERT_EQ(chown(dir.ipc().c_str(), 0, 0), 0);
    EXPECT_EQ(ChannelConnect(kChannel), 0u);
    EXPECT_EQ(std::string(ChannelLastError()),
              "the server of channel 33 at " + dir.SocketPath(kChannel) +
                  " runs as user 65534, not as user 0 (the directory comes from KESP_IPC_DIR); run both sides as "
                  "the same user, or give each user a directory of its own with KESP_IPC_DIR");
    // Sent only after the connect was tried: this byte lets the child destroy its server and exit.
    ASSERT_EQ(write(done[1], "d", 1), 1);
    EXPECT_EQ(WaitChild(server), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// ---------------------------------------------------------------- waiting

TEST_F(Channel, WaitHonoursItsTimeOutAndEndsEarlyForAPacket) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();

    auto start = Clock::now();
    // A time-out of 0 only looks and returns at once, so the two waits together should take about
    // 300 ms.
    EXPECT_EQ(ChannelWaitForEvent(server, 0), KESP_EVENT_TIMEOUT);
    EXPECT_EQ(ChannelWaitForEvent(server, 300), KESP_EVENT_TIMEOUT);
    auto waited = Clock::now() - start;
    // The lower limit is 5 ms short of the time-out, to allow for timer rounding; the upper limit
    // leaves two seconds for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(295));
    EXPECT_LT(waited, std::chrono::milliseconds(2300));

    // A long wait ends as soon as a packet comes.
    std::atomic<int> code{-1};
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        waiting = true;
        code = ChannelWaitForEvent(server, 60000);
    });
    while (!waiting) std::this_thread::yield();
    // A new connection is not an event: the waiting thread sleeps on through it and returns only
    // for the packet, as the expected code shows.
    ChannelHandle peer = ChannelConnect(kChannel);
    ASSERT_NE(peer, 0u) << ChannelLastError();
    start = Clock::now();
    ASSERT_EQ(ChannelSendText(peer, "wake"), 0);
    waiter.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(code.load(), KESP_EVENT_PACKET);
    // The wait has only announced the packet. It stays in the queue until it is taken here, on
    // another thread than the one that waited.
    SharePacket* p = ChannelGetRecvPacket(server);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->text, "wake");
    DestroySharePacket(p);
    ChannelDestroy(peer);
    ChannelDestroy(server);
}

TEST_F(Channel, CloseEndsAWaitAtOnceAndAnnouncedPacketsStayTakeable) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ChannelHandle peer = ChannelConnect(kChannel);
    ASSERT_NE(peer, 0u) << ChannelLastError();
    ASSERT_EQ(ChannelSendText(peer, "one"), 0);
    ASSERT_EQ(ChannelSendText(peer, "two"), 0);

    std::mutex m;
    std::condition_variable cv;
    std::vector<int> codes;
    Clock::time_point closedAt{}, endedAt{};
    std::atomic<pid_t> listenerTid{0};
    std::thread listener([&] {
        // Published before the first wait, because the main thread uses this id to look up where
        // the listener sleeps.
        listenerTid = gettid();
        for (;;) {
            int code = ChannelWaitForEvent(server, 60000);
            std::lock_guard<std::mutex> lock(m);
            codes.push_back(code);
            cv.notify_all();
            if (code != KESP_EVENT_PACKET) {
                endedAt = Clock::now();
                return;
            }
        }
    });
    CloseAndJoin joiner{server, listener};
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return codes.size() == 2; }));
    }
    // Makes sure that the close meets a wait already asleep in the kernel. A wait begun on a
    // closed server would return at once and say nothing about waking a sleeper.
    UntilBlockedInKernelWait(listenerTid);
    closedAt = Clock::now();
    ChannelClose(server);
    listener.join();
    // Read without the mutex, which is fine after the join. The three codes are the two packets
    // and the one that ended the wait.
    ASSERT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes[2], KESP_EVENT_CLOSED);
    EXPECT_LT(endedAt - closedAt, std::chrono::seconds(2)) << "the wait must end at close, not at its time-out";

    for (const char* want : {"one", "two"}) {
        SharePacket* p = ChannelGetRecvPacket(server);
        ASSERT_NE(p, nullptr) << want;
        EXPECT_STREQ(p->text, want);
        DestroySharePacket(p);
    }
    EXPECT_EQ(ChannelGetRecvPacket(server), nullptr);
    // Gives CLOSED at once instead of using up the five seconds: a closed server never gets
    // another event, and its emptied queue does not change the answer.
    EXPECT_EQ(ChannelWaitForEvent(server, 5000), KESP_EVENT_CLOSED);
    ChannelDestroy(peer);
    ChannelDestroy(server);
}

// Has the server announce, in this order, a's packet "a1", a's departure
// (a is destroyed) and b's packet "b1".
void AnnounceOneOfEachKind(ChannelHandle server, ChannelHandle a, ChannelHandle b) {
    // Each step is waited for before the next begins, so the server cannot receive two of them in
    // one read, and the order across the two connections is fixed. A failed ASSERT returns only
    // from this helper; callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(ChannelSendText(a, "a1"), 0);
    ASSERT_EQ(ChannelWaitForEvent(server, 10000), KESP_EVENT_PACKET);
    ChannelDestroy(a);
    ASSERT_EQ(ChannelWaitForEvent(server, 10000), KESP_EVENT_DISCONNECT);
    ASSERT_EQ(ChannelSendText(b, "b1"), 0);
    ASSERT_EQ(ChannelWaitForEvent(server, 10000), KESP_EVENT_PACKET);
}

// ChannelTakeEvent hands out announced and unannounced events in the order
// they were received, each once, across the packet and disconnect kinds.
TEST_F(Channel, TakeEventDrainsAnnouncedAndWaitingEventsInArrivalOrder) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ChannelHandle a = ChannelConnect(kChannel);
    ChannelHandle b = ChannelConnect(kChannel);
    ASSERT_TRUE(a && b) << ChannelLastError();

    // Announced: a1, then a's departure, then b1; b2 is received later.
    ASSERT_NO_FATAL_FAILURE(AnnounceOneOfEachKind(server, a, b));
    // Sent without a wait after it, so this packet is still in the socket when the takes begin.
    ASSERT_EQ(ChannelSendText(b, "b2"), 0);

    SharePacket* packet = nullptr;
    DisconnectRecord record{};
    // A refused call must not use up an event. All four events are expected below, so one
    // swallowed here would be missed.
    EXPECT_EQ(ChannelTakeEvent(server, nullptr, &record), KESP_EVENT_INVALID);
    EXPECT_EQ(ChannelTakeEvent(server, &packet, nullptr), KESP_EVENT_INVALID);
    EXPECT_EQ(ChannelTakeEvent(0xDEADBEEF, &packet, &record), KESP_EVENT_INVALID);

    std::vector<std::string> taken;
    while (taken.size() < 4) {
        int code = ChannelTakeEvent(server, &packet, &record);
        if (code == KESP_EVENT_TIMEOUT) {
            // Nothing waiting: only a wait reads the sockets. What it
            // announces is taken by the next ChannelTakeEvent.
            ASSERT_EQ(ChannelWaitForEvent(server, 10000), KESP_EVENT_PACKET) << "after " << taken.size();
            continue;
        }
        if (code == KESP_EVENT_PACKET) {
            taken.emplace_back(packet->text, packet->length);
            DestroySharePacket(packet);
        } else {
            ASSERT_EQ(code, KESP_EVENT_DISCONNECT);
            EXPECT_EQ(record.reason, static_cast<uint32_t>(KESP_DISCONNECT_CLOSED));
            // Each record counts its own peer's packets: a sent one, whatever b sent in the
            // meantime.
            EXPECT_EQ(record.packets, 1u);
            taken.push_back("gone");
        }
    }
    EXPECT_EQ(taken, (std::vector<std::string>{"a1", "gone", "b1", "b2"}));
    EXPECT_EQ(ChannelGetRecvPacket(server), nullptr) << "a taken event is not handed out again";
    EXPECT_FALSE(ChannelGetDisconnect(server, &record));
    EXPECT_EQ(ChannelTakeEvent(server, &packet, &record), KESP_EVENT_TIMEOUT);
    // Peer b is still connected, so nothing is left to report. Any code but a time-out would be a
    // second announcement of an event that was already taken.
    EXPECT_EQ(ChannelWaitForEvent(server, 50), KESP_EVENT_TIMEOUT) << "a taken event is never announced";
    ChannelDestroy(b);
    ChannelDestroy(server);
}

// ChannelTakeEvents hands out what ChannelTakeEvent would, in the same
// order across announced and waiting events of both kinds, within its event
// and byte bounds; the statistics follow each batch, and events received
// before a close stay takeable until ChannelDestroy.
TEST_F(Channel, TakeEventsTakesBatchesInArrivalOrderWithinItsBounds) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ChannelHandle a = ChannelConnect(kChannel);
    ChannelHandle b = ChannelConnect(kChannel);
    ASSERT_TRUE(a && b) << ChannelLastError();

    // Announced: a1, a's departure, b1 (announced packets and disconnects
    // wait in queues of their own); the rest of b comes in one later read.
    ASSERT_NO_FATAL_FAILURE(AnnounceOneOfEachKind(server, a, b));
    // Long enough to reach the byte limit of the second batch by itself, next to bodies of two
    // bytes.
    const std::string big(1000, 'B');
    for (const std::string& text : {std::string("b2"), big, std::string("b4"), std::string("b5")})
        ASSERT_EQ(ChannelSendText(b, text.c_str()), 0);
    ChannelDestroy(b);
    constexpr uint32_t kEvents = 8;  // 6 packets, 2 departures
    ChannelQueueStats stats{};
    // Waits only until all eight events are queued, not until each was announced. One read can
    // bring in several while a wait announces one, so the batches below can run from announced
    // events into unannounced ones.
    for (auto deadline = Clock::now() + std::chrono::seconds(10);
         ChannelGetQueueStats(server, &stats) && stats.queuedPackets + stats.queuedDisconnects < kEvents &&
         Clock::now() < deadline;)
        ChannelWaitForEvent(server, 100);
    ASSERT_EQ(stats.queuedPackets + stats.queuedDisconnects, kEvents);

    ChannelEvent events[16];
    // No room for events, no array and an unknown handle each give 0 and take nothing; the first
    // case below still starts with "a1".
    EXPECT_EQ(ChannelTakeEvents(server, events, 0, 1u << 20), 0u);
    EXPECT_EQ(ChannelTakeEvents(server, nullptr, 16, 1u << 20), 0u);
    EXPECT_EQ(ChannelTakeEvents(0xDEADBEEF, events, 16, 1u << 20), 0u);

    // Turns an event into a short text, so a whole batch can be compared with a list. Bodies over
    // eight bytes appear by size, and a record that also carries a packet gets a text that matches
    // no expectation.
    auto describe = [](const ChannelEvent& e) {
        if (e.kind == KESP_EVENT_DISCONNECT)
            return e.packet ? std::string("disconnect with a packet") : "gone:" + std::to_string(e.record.packets);
        if (e.kind != KESP_EVENT_PACKET || !e.packet) return std::string("bad kind");
        std::string text(e.packet->text, e.packet->length);
        return text.size() > 8 ? std::to_string(text.size()) + " bytes" : text;
    };
    // The byte limit is tested before each further event, not against its size. With 1002, "b1"
    // and "b2" make 4 bytes, so the 1000-byte packet is still taken; the total of 1004 then ends
    // the batch and leaves three of the eight events. A limit of 0 still yields one event, so a
    // caller always makes progress.
    const struct Case {
        uint32_t maxEvents, maxBytes;
        bool closeFirst;
        std::vector<std::string> taken;
        uint32_t queuedAfter;
    } cases[] = {
        {2, 1u << 20, false, {"a1", "gone:1"}, 6},         // packet and record in arrival order
        {16, 1002, false, {"b1", "b2", "1000 bytes"}, 3},   // stops once the packets hold maxBytes
        {16, 0, false, {"b4"}, 2},                          // the first event is always taken
        {16, 1u << 20, true, {"b5", "gone:5"}, 0},          // after ChannelClose
        {16, 1u << 20, false, {}, 0},                       // nothing left
    };
    // Carried over from batch to batch. Sequence numbers run across all peers of a server, so b's
    // first packet has to be higher than a's.
    uint64_t lastSequence = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taken.empty() ? std::string("empty") : c.taken.front());
        if (c.closeFirst) ChannelClose(server);
        const uint32_t n = ChannelTakeEvents(server, events, c.maxEvents, c.maxBytes);
        std::vector<std::string> taken;
        for (uint32_t i = 0; i < n; ++i) {
            taken.push_back(describe(events[i]));
            if (events[i].kind != KESP_EVENT_PACKET) continue;
            EXPECT_GT(events[i].packet->sequence, lastSequence);
            lastSequence = events[i].packet->sequence;
            // The zero byte lies behind the counted length, so the text can be used as a C string
            // although length leaves it out.
            EXPECT_EQ(events[i].packet->text[events[i].packet->length], '\0');
            DestroySharePacket(events[i].packet);
        }
        EXPECT_EQ(taken, c.taken);
        ASSERT_TRUE(ChannelGetQueueStats(server, &stats));
        EXPECT_EQ(stats.queuedPackets + stats.queuedDisconnects, c.queuedAfter);
    }
    EXPECT_EQ(stats.queuedBytes, 0u);
    EXPECT_EQ(ChannelGetRecvPacket(server), nullptr) << "a taken event is not handed out again";
    DisconnectRecord record;
    EXPECT_FALSE(ChannelGetDisconnect(server, &record));
    ChannelDestroy(server);
    EXPECT_EQ(ChannelTakeEvents(server, events, 16, 1u << 20), 0u) << "a destroyed handle";
}

// Close cuts the peers at once: a sender blocked on the full queue and any
// later send fail with a clear error, nobody new gets in, and what was
// received stays takeable.
TEST_F(Channel, CloseCutsThePeersAndKeepsWhatWasReceived) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ChannelHandle idle = ChannelConnect(kChannel);
    ASSERT_NE(idle, 0u) << ChannelLastError();
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t flooder = Fork([&] {
        close(result[0]);
        ChannelHandle h = ChannelConnect(kChannel);
        if (!h) return 10;
        std::string body(64, 'f');
        // Several times what the queue holds, so the sender runs into the bound and is still
        // sending when the server closes.
        for (uint32_t i = 0; i < 4 * KESP_QUEUE_MAX_PACKETS; ++i)
            if (ChannelSendText(h, body.c_str()) != 0) {
                std::string error = ChannelLastError();
                // Hands the error text to the parent, because the library's last error lives in
                // the child. Exit status 11 then stands for the failed send, 12 for a text that
                // could not be passed on.
                if (write(result[1], error.data(), error.size()) < 0) return 12;
                return 11;
            }
        return 0;
    });
    // The read loop further down ends when no write end is open any more. A copy kept open in the
    // parent would keep it from ever ending.
    close(result[1]);

    std::atomic<uint32_t> announced{0};
    std::atomic<pid_t> listenerTid{0};
    std::atomic<int> last{-1};
    std::thread listener([&] {
        listenerTid = gettid();
        for (;;) {
            int code = ChannelWaitForEvent(server, 60000);
            last = code;
            if (code != KESP_EVENT_PACKET && code != KESP_EVENT_DISCONNECT) return;
            ++announced;
        }
    });
    CloseAndJoin joiner{server, listener};
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (announced < KESP_QUEUE_MAX_PACKETS && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Exactly the limit: the reader stops reading at the bound, so no announcement can go beyond
    // it while nothing is taken.
    ASSERT_EQ(announced.load(), KESP_QUEUE_MAX_PACKETS) << "the queue never filled";
    UntilBlockedInKernelWait(listenerTid);

    ChannelClose(server);
    listener.join();
    EXPECT_EQ(last.load(), KESP_EVENT_CLOSED);
    EXPECT_EQ(ChannelWaitForEvent(server, 5000), KESP_EVENT_CLOSED) << "later waits end at once";

    // The blocked sender's send fails instead of hanging.
    std::string error;
    char buf[256];
    // Collects the text until the child exits and its end of the pipe closes, so this also waits
    // for the blocked send to fail.
    for (ssize_t n; (n = read(result[0], buf, sizeof buf)) > 0;) error.append(buf, static_cast<size_t>(n));
    close(result[0]);
    EXPECT_EQ(WaitChild(flooder), 11);
    EXPECT_NE(error.find("the server closed the connection"), std::string::npos) << error;
    EXPECT_EQ(ChannelSendText(idle, "late"), -1);
    EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_CLOSED) << ChannelLastError();
    EXPECT_EQ(ChannelConnect(kChannel), 0u);
    EXPECT_EQ(ChannelLastErrorCode(), KESP_ERROR_NOT_LISTENING) << ChannelLastError();

    uint32_t packets = 0;
    SharePacket* packet = nullptr;
    DisconnectRecord record;
    // Stops at the first event that is not a packet. The peers cut off by the close leave no
    // record among these packets, or the count below would come out short.
    for (int code; (code = ChannelTakeEvent(server, &packet, &record)) == KESP_EVENT_PACKET; ++packets) {
        EXPECT_EQ(packet->length, 64u);
        DestroySharePacket(packet);
    }
    EXPECT_EQ(packets, KESP_QUEUE_MAX_PACKETS) << "every received packet stays takeable, nothing more is read";
    ChannelDestroy(idle);
    ChannelDestroy(server);
}

// Disconnect records count against the queue bound: a crowd of short-lived
// peers while the host takes nothing fills the queue and then waits in the
// kernel; once the host catches up every departure is reported.
TEST_F(Channel, DisconnectRecordsCountAgainstTheQueueBound) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    constexpr uint32_t kPeers = KESP_QUEUE_MAX_PACKETS + 1000;
    pid_t crowd = Fork([] {
        for (uint32_t i = 0; i < kPeers; ++i) {
            ChannelHandle h = ChannelConnect(kChannel);
            // Past the bound the server stops accepting, and connections wait in the kernel. The
            // child may be held up here until the host takes events, so it is reaped only after
            // the records were taken.
            if (!h) return 10;
            ChannelDestroy(h);
        }
        return 0;
    });
    std::atomic<uint32_t> announced{0};
    std::atomic<pid_t> listenerTid{0};
    std::atomic<bool> stop{false};
    std::thread listener([&] {
        listenerTid = gettid();
        while (!stop) {
            int code = ChannelWaitForEvent(server, 60000);
            if (code == KESP_EVENT_DISCONNECT) ++announced;
            if (code == KESP_EVENT_CLOSED) return;
        }
    });
    CloseAndJoin joiner{server, listener};
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (announced < KESP_QUEUE_MAX_PACKETS && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(announced.load(), KESP_QUEUE_MAX_PACKETS) << "the departures never filled the queue";
    UntilBlockedInKernelWait(listenerTid);
    ChannelQueueStats stats{};
    ASSERT_TRUE(ChannelGetQueueStats(server, &stats));
    // The wait above ends at the bound or beyond it; equality can be asked for only now that the
    // reader is asleep and the count stands still.
    EXPECT_EQ(announced.load(), KESP_QUEUE_MAX_PACKETS) << "disconnect records went past the bound";
    EXPECT_EQ(stats.queuedDisconnects, KESP_QUEUE_MAX_PACKETS);
    EXPECT_EQ(stats.queuedPackets, 0u);

    std::set<uint32_t> peers;
    SharePacket* packet = nullptr;
    DisconnectRecord record;
    deadline = Clock::now() + std::chrono::seconds(30);
    while (peers.size() < kPeers && Clock::now() < deadline) {
        int code = ChannelTakeEvent(server, &packet, &record);
        if (code == KESP_EVENT_TIMEOUT) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ASSERT_EQ(code, KESP_EVENT_DISCONNECT);
        // Inserting fails for an id seen before, so a peer reported twice is caught at once, and
        // the size of the set counts distinct departures only.
        EXPECT_TRUE(peers.insert(record.peerId).second) << "peer " << record.peerId << " reported twice";
    }
    EXPECT_EQ(peers.size(), kPeers);
    EXPECT_EQ(WaitChild(crowd), 0);
    ASSERT_TRUE(ChannelGetQueueStats(server, &stats));
    // The listener kept refilling the queue while records were taken; the highest level ever
    // reached shows that no refill went past the bound.
    EXPECT_LE(stats.maxQueuedPackets, KESP_QUEUE_MAX_PACKETS);
    stop = true;
    ChannelClose(server);
    listener.join();
    ChannelDestroy(server);
}

TEST_F(Channel, WrongAndStaleHandlesAreRejected) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ChannelHandle peer = ChannelConnect(kChannel);
    ASSERT_NE(peer, 0u) << ChannelLastError();
    ChannelHandle stale = ChannelCreate(kChannel + 1);
    ChannelDestroy(stale);
    ChannelHandle reused = ChannelCreate(kChannel + 2);  // may take the stale one's slot
    ASSERT_NE(reused, 0u);
    // Even if the new server takes over the old one's slot, its handle has to differ; otherwise
    // code that still holds the old handle would act on the new server.
    EXPECT_NE(reused, stale);

    DisconnectRecord record;
    // A live peer handle is among the bad ones, because these calls need a server. The loop below
    // does the reverse and sends on a server's handle.
    for (ChannelHandle bad : {ChannelHandle{0}, ChannelHandle{0xDEADBEEF}, stale, peer}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ChannelWaitForEvent(bad, 10), KESP_EVENT_INVALID);
        EXPECT_EQ(ChannelGetRecvPacket(bad), nullptr);
        EXPECT_FALSE(ChannelGetDisconnect(bad, &record));
        ChannelQueueStats stats;
        EXPECT_FALSE(ChannelGetQueueStats(bad, &stats));
    }
    for (ChannelHandle bad : {ChannelHandle{0}, ChannelHandle{0xDEADBEEF}, stale, server}) {
        EXPECT_EQ(ChannelSend(bad, "x", 1, 1), -1);
        EXPECT_STRNE(ChannelLastError(), "");
    }
    // Closing or destroying an unknown, stale or zero handle, and freeing a null packet, do
    // nothing. The check on the live handle afterwards shows that none of these calls hit it.
    ChannelClose(0xDEADBEEF);
    ChannelDestroy(stale);
    ChannelDestroy(0);
    DestroySharePacket(nullptr);
    EXPECT_EQ(ChannelWaitForEvent(reused, 0), KESP_EVENT_TIMEOUT) << "the live handle is untouched";

    // Close works on a peer's handle too: sending stops, while the handle itself lasts until
    // ChannelDestroy.
    ChannelClose(peer);
    EXPECT_EQ(ChannelSend(peer, "x", 1, 1), -1) << "a closed peer handle sends nothing";
    ChannelDestroy(peer);
    ChannelDestroy(reused);
    ChannelDestroy(server);
}

// ---------------------------------------------------------------- threads

// The host's pattern: a listener thread waits and posts codes; another
// thread takes one packet per 0 and one record per 1, later.
TEST_F(Channel, ListenerAndTakerThreadsSeeEveryEventInOrder) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    constexpr uint32_t kPackets = 5000;
    std::map<pid_t, uint32_t> next;
    for (int k = 0; k < 3; ++k) next[SpawnNumberedSender(kPackets, 24 + 100 * k)] = 0;

    std::mutex m;
    std::condition_variable cv;
    std::deque<int> posted;
    std::atomic<bool> stop{false};
    std::thread listener([&] {
        while (!stop) {
            int code = ChannelWaitForEvent(server, 1000);
            if (code == KESP_EVENT_PACKET || code == KESP_EVENT_DISCONNECT) {
                // Codes are queued in the order in which they were announced, and the taker relies
                // on that. Packets and disconnects are taken by separate calls, so only this order
                // says which of the two is due next.
                std::lock_guard<std::mutex> lock(m);
                posted.push_back(code);
                cv.notify_one();
            }
        }
    });
    CloseAndJoin joiner{server, listener};

    std::map<pid_t, int> departures;
    bool ok = true;
    while (ok && departures.size() < next.size()) {
        int code;
        {
            std::unique_lock<std::mutex> lock(m);
            // Limited in time, so that a lost event ends in a failed check below and not in a test
            // that hangs.
            ok = cv.wait_for(lock, std::chrono::seconds(30), [&] { return !posted.empty(); });
            if (!ok) break;
            code = posted.front();
            posted.pop_front();
        }
        if (code == KESP_EVENT_PACKET) {
            SharePacket* p = ChannelGetRecvPacket(server);
            // The packet was announced before its code was posted, so it must be there; only this
            // thread takes, and it takes one event for each code.
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(departures.count(p->senderPid), 0u);
            ASSERT_EQ(IndexOf(std::string(p->text, p->length)), next[p->senderPid]);
            ++next[p->senderPid];
            DestroySharePacket(p);
        } else {
            DisconnectRecord record;
            ASSERT_TRUE(ChannelGetDisconnect(server, &record));
            ++departures[record.pid];
            EXPECT_EQ(next[record.pid], kPackets);
        }
    }
    EXPECT_TRUE(ok) << "events stopped coming";
    // Set before the close, because this listener leaves its loop only through the flag. A closed
    // server answers each wait at once, so without the flag the loop would go round without end.
    stop = true;
    ChannelClose(server);  // ends the listener's wait at once
    listener.join();
    for (auto& [pid, n] : next) {
        EXPECT_EQ(n, kPackets);
        EXPECT_EQ(WaitChild(pid), 0);
    }
    ChannelDestroy(server);
}

// A taken packet belongs to the taker: it may be freed on any thread, while
// the reading thread goes on and after the server is gone. The packets freed
// while the server lives are freed on the reading side (AddressSanitizer and
// LeakSanitizer see each one freed once); the others stay whole until freed.
TEST_F(Channel, TakenPacketsAreFreedOnAnyThreadAndOutliveTheirServer) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    constexpr uint32_t kPackets = 3000;
    const pid_t sender = SpawnNumberedSender(kPackets, 300);
    std::vector<SharePacket*> kept;
    std::vector<SharePacket*> toFree;
    std::mutex m;
    std::condition_variable cv;
    bool senderGone = false, freeingDone = false;
    std::thread freer([&] {
        // Frees every second packet as it comes, while the reading goes on.
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return !toFree.empty() || senderGone; });
            std::vector<SharePacket*> now;
            // Swaps the list out under the lock and frees the packets after releasing it, so the
            // taking thread can add more meanwhile and frees overlap with reads.
            now.swap(toFree);
            // Read under the same lock as the swap. The taker sets the flag after its last push,
            // so a round that sees it has already collected every packet.
            const bool last = senderGone;
            lock.unlock();
            for (SharePacket* p : now) DestroySharePacket(p);
            lock.lock();
            if (last && toFree.empty()) break;
        }
        freeingDone = true;
        cv.notify_all();
    });
    uint32_t next = 0;
    for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
        ChannelWaitForEvent(server, 100);
        SharePacket* packet = nullptr;
        DisconnectRecord record;
        int kind;
        // One wait may read many packets, so everything queued is taken before the next wait. The
        // last code is kept: a time-out leads back to the wait, a disconnect ends the outer loop.
        while ((kind = ChannelTakeEvent(server, &packet, &record)) == KESP_EVENT_PACKET) {
            EXPECT_EQ(IndexOf(std::string(packet->text, packet->length)), next);
            std::lock_guard<std::mutex> lock(m);
            (next++ % 2 == 0 ? kept : toFree).push_back(packet);
            cv.notify_all();
        }
        if (kind == KESP_EVENT_DISCONNECT) break;
    }
    {
        std::unique_lock<std::mutex> lock(m);
        senderGone = true;
        cv.notify_all();
        cv.wait(lock, [&] { return freeingDone; });
    }
    // All frees of the odd packets are finished before the server is destroyed, so they happen
    // while it lives; the even ones in kept are freed after it is gone.
    freer.join();
    EXPECT_EQ(next, kPackets);
    EXPECT_EQ(WaitChild(sender), 0);
    ChannelDestroy(server);
    for (size_t i = 0; i < kept.size(); ++i) {
        // Packets with even numbers were kept, so position i holds number 2 * i: position 3 is
        // packet 6. Its content is read after the server was destroyed.
        EXPECT_EQ(IndexOf(std::string(kept[i]->text, kept[i]->length)), 2 * i);
        DestroySharePacket(kept[i]);
    }
}

TEST_F(Channel, SeveralThreadsMaySendOnOneConnectionWithoutMixingPackets) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ChannelHandle peer = ChannelConnect(kChannel);
    ASSERT_NE(peer, 0u) << ChannelLastError();
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([peer, t] {
            // Both length and letter depend on the thread: thread 2 sends 3002 times 'C'. Foreign
            // bytes inside a body or a wrong length thus show which senders got mixed.
            std::string body(3000 + t, static_cast<char>('A' + t));
            for (int i = 0; i < kEach; ++i) ChannelSend(peer, body.data(), static_cast<uint32_t>(body.size()), 1);
        });
    std::map<char, int> seen;
    // Received while the threads are still sending, as the server reads the socket only during
    // these waits; joining the senders first could block them on a full socket.
    for (int i = 0; i < kThreads * kEach; ++i) {
        Received r = Next(server);
        ASSERT_EQ(r.code, KESP_EVENT_PACKET);
        ASSERT_FALSE(r.bytes.empty());
        char who = r.bytes[0];
        ASSERT_EQ(r.bytes, std::string(3000 + (who - 'A'), who)) << "packets of two threads were mixed";
        ++seen[who];
    }
    for (auto& t : senders) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[static_cast<char>('A' + t)], kEach);
    ChannelDestroy(peer);
    ChannelDestroy(server);
}

// ---------------------------------------------------------------- backpressure

// A fast sender and a host that falls behind: the listener thread announces
// packets until the queue is full and then blocks, the sender blocks too;
// once the taker thread catches up every packet arrives, in order.
TEST_F(Channel, FullQueueBlocksTheSenderAndLosesNothing) {
    struct Case {
        const char* name;
        uint32_t count;
        size_t size;
        bool bulk;  // one raw write of everything instead of one send per packet
    } cases[] = {
        {"small packets in one write (packet limit)", 5 * KESP_QUEUE_MAX_PACKETS, 64, true},
        {"small packets (packet limit)", 5 * KESP_QUEUE_MAX_PACKETS, 64, false},
        {"large packets (byte limit)", 80, 1024 * 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // How many packets fill the queue with nothing taken. The byte limit rounds up, because a
        // packet is let in as long as the bound is not yet reached: with a bound of 10 bytes and
        // packets of 4, the third still enters at 8 and fillAt is (10 + 3) / 4 = 3.
        const uint32_t fullAt = std::min<uint32_t>(
            KESP_QUEUE_MAX_PACKETS, static_cast<uint32_t>((KESP_QUEUE_MAX_BYTES + c.size - 1) / c.size));
        ChannelHandle server = ChannelCreate(kChannel);
        ASSERT_NE(server, 0u) << ChannelLastError();
        pid_t sender = c.bulk ? SpawnBulkWriter(dir.SocketPath(kChannel), c.count, c.size)
                              : SpawnNumberedSender(c.count, c.size);

        std::mutex m;
        std::condition_variable cv;
        std::deque<int> posted;
        std::atomic<pid_t> listenerTid{0};
        std::thread listener([&] {
            listenerTid = gettid();
            for (;;) {
                int code = ChannelWaitForEvent(server, 60000);
                std::lock_guard<std::mutex> lock(m);
                posted.push_back(code);
                cv.notify_all();
                if (code == KESP_EVENT_CLOSED) return;
            }
        });
        CloseAndJoin joiner{server, listener};
        auto nextCode = [&](int* code) {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return !posted.empty(); })) return false;
            *code = posted.front();
            posted.pop_front();
            return true;
        };

        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return posted.size() >= fullAt; }))
                << "the queue never filled";
        }
        // Only when the reader sleeps is the number of announcements final; without this an
        // overrun just about to happen would be missed.
        UntilBlockedInKernelWait(listenerTid);
        ChannelQueueStats stats{};
        ASSERT_TRUE(ChannelGetQueueStats(server, &stats));
        {
            std::lock_guard<std::mutex> lock(m);
            EXPECT_EQ(posted.size(), fullAt) << "announced past the limit";
            for (int code : posted) ASSERT_EQ(code, KESP_EVENT_PACKET) << "the sender finished: nothing held it back";
        }
        EXPECT_EQ(stats.queuedPackets, fullAt);
        int status;
        // WNOHANG gives 0 while the child is still running and does not reap it, so WaitChild can
        // collect it later.
        EXPECT_EQ(waitpid(sender, &status, WNOHANG), 0) << "the sender must be blocked, not done";

        // Catch up: every packet, in order, then the sender's disconnect.
        uint32_t next = 0;
        for (;;) {
            int code = -1;
            ASSERT_TRUE(nextCode(&code)) << "no event within 20 s after packet " << next;
            if (code == KESP_EVENT_DISCONNECT) break;
            ASSERT_EQ(code, KESP_EVENT_PACKET);
            SharePacket* p = ChannelGetRecvPacket(server);
            ASSERT_NE(p, nullptr);
            std::string bytes(p->text, p->length);
            // Freed as soon as the body is copied, so that room returns to the queue and the
            // blocked reader and sender can go on.
            DestroySharePacket(p);
            ASSERT_EQ(IndexOf(bytes), next);
            ASSERT_TRUE(bytes == Numbered(next, c.size)) << "packet " << next << " damaged";
            ++next;
        }
        EXPECT_EQ(next, c.count) << "packets were lost";
        EXPECT_EQ(WaitChild(sender), 0);
        ASSERT_TRUE(ChannelGetQueueStats(server, &stats));
        EXPECT_LE(stats.maxQueuedPackets, KESP_QUEUE_MAX_PACKETS);
        // Strictly less than one packet over: the last packet let in found the bound not yet
        // reached, so it can go past it by less than its own length.
        EXPECT_LT(stats.maxQueuedBytes, KESP_QUEUE_MAX_BYTES + KESP_MAX_PACKET_SIZE);
        ChannelClose(server);
        listener.join();
        ChannelDestroy(server);
    }
}

// The packet that fills the byte bound may find the bound reached by its
// own room before its last bytes arrive: it still completes, without the
// host taking anything. Its first read brings only a few bytes after the
// header, so its room doubles onto the packet's length while bytes are
// still missing.
TEST_F(Channel, APacketWhoseOwnRoomFillsTheByteBoundStillCompletes) {
    constexpr size_t kSize = 1024 * 1024;
    // Counts the packets that fit in the byte bound. All but the last are sent whole; the last
    // one, with index kFit - 1, is the one that reaches the bound.
    constexpr uint32_t kFit = KESP_QUEUE_MAX_BYTES / kSize;
    constexpr size_t kFirstBytes = 1000;
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    const std::string last = Numbered(kFit - 1, kSize);
    std::mutex m;
    std::condition_variable cv;
    bool goOn = false;
    RawPeer raw(dir.SocketPath(kChannel));
    std::thread writer([&] {
        std::string head = Hello();
        for (uint32_t i = 0; i + 1 < kFit; ++i) head += Frame(Numbered(i, kSize), false);
        // One stream with the whole packets, then the last packet's header and its first 1000
        // bytes. The rest follows only when the main thread says so, which fixes how much of that
        // packet the server has seen.
        raw.Write(head + FrameHeader(static_cast<uint32_t>(kSize), 0) + last.substr(0, kFirstBytes));
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return goOn; });
        lock.unlock();
        raw.Write(last.substr(kFirstBytes));
    });
    // However the test ends, the writer ends: a write the server no longer
    // reads fails once the socket is shut down.
    struct Release {
        std::mutex& m;
        std::condition_variable& cv;
        bool& goOn;
        RawPeer& raw;
        std::thread& writer;
        ~Release() {
            {
                std::lock_guard<std::mutex> lock(m);
                goOn = true;
            }
            cv.notify_all();
            // The writer may be blocked on a socket that nobody reads any more; the shutdown makes
            // that write fail, so that the join can finish. The guard is declared after the socket
            // and the thread and so runs before either is destroyed.
            shutdown(raw.fd(), SHUT_RDWR);
            writer.join();
        }
    } release{m, cv, goOn, raw, writer};

    // The packets are announced but not taken, so their bytes stay counted against the bound until
    // the last packet has completed.
    for (uint32_t i = 0; i + 1 < kFit; ++i)
        ASSERT_EQ(ChannelWaitForEvent(server, 20000), KESP_EVENT_PACKET) << "packet " << i;
    // The header and the first bytes of the last packet are read, no more.
    ASSERT_EQ(ChannelWaitForEvent(server, 200), KESP_EVENT_TIMEOUT);
    ChannelQueueStats stats{};
    ASSERT_TRUE(ChannelGetQueueStats(server, &stats));
    // Shows that the header was read and the body begun. The upper limit shows that at this point
    // no more is counted for the packet than the bytes that arrived, not its full length.
    ASSERT_GT(stats.unfinishedBytes, 0u);
    ASSERT_LE(stats.unfinishedBytes, kFirstBytes);
    {
        std::lock_guard<std::mutex> lock(m);
        goOn = true;
    }
    cv.notify_all();

    ASSERT_EQ(ChannelWaitForEvent(server, 20000), KESP_EVENT_PACKET) << "the last packet never completed";
    for (uint32_t i = 0; i < kFit; ++i) {
        SharePacket* p = ChannelGetRecvPacket(server);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(std::string(p->text, p->length) == Numbered(i, kSize)) << "packet " << i << " damaged";
        DestroySharePacket(p);
    }
    ChannelDestroy(server);
}

// The reading thread of the queue-bound tests: waits on the server and
// counts the events it announces, until the channel is closed (Stop, or the
// destructor when a test ends early).
class AnnouncementCounter {
public:
    explicit AnnouncementCounter(ChannelHandle server) : server_(server), thread_([this] { Run(); }) {}
    ~AnnouncementCounter() { Stop(); }

    // The count once the reader sleeps in the kernel again.
    uint32_t Settled() {
        while (tid_.load() == 0) std::this_thread::yield();
        // A count taken while the reader still runs could be old at once; asleep, it has announced
        // everything that it may read for now.
        UntilBlockedInKernelWait(tid_);
        return announced_.load();
    }
    // Waits (20 s at most) for n announcements, then as Settled.
    uint32_t Until(uint32_t n) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (announced_ < n && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // When the deadline passes first, the lower count is returned and the caller's comparison
        // fails.
        return Settled();
    }
    void Stop() {
        // Tests call this themselves and the destructor calls it again; the second call finds the
        // thread joined and does nothing.
        if (!thread_.joinable()) return;
        ChannelClose(server_);
        thread_.join();
    }

private:
    void Run() {
        tid_ = gettid();
        for (;;) {
            const int code = ChannelWaitForEvent(server_, 60000);
            if (code != KESP_EVENT_PACKET && code != KESP_EVENT_DISCONNECT) return;
            ++announced_;
        }
    }

    const ChannelHandle server_;
    std::atomic<uint32_t> announced_{0};
    std::atomic<pid_t> tid_{0};
    // Declared last on purpose to be started last: Run uses the handle, the counter and the thread
    // id, and members are initialised in the order of their declaration.
    std::thread thread_;
};

// Many peers, each in the middle of a large packet, fill the byte bound
// with unfinished packets. The oldest may still complete, but one packet
// is all the bound gives way by: the next waits for the host, and once the
// host takes them, every packet arrives whole.
TEST_F(Channel, UnfinishedPacketsOfManyPeersGoPastTheByteBoundByOnePacketAtMost) {
    constexpr uint32_t kPeers = 8;
    constexpr size_t kSize = 8 * 1024 * 1024;
    static_assert(kPeers * kSize > KESP_QUEUE_MAX_BYTES + kSize, "the peers must be able to overrun the bound");
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    std::vector<pid_t> senders;
    // The children are forked before the listener thread starts. A fork copies only the calling
    // thread, so a lock held by another one would stay locked in the child.
    for (uint32_t k = 0; k < kPeers; ++k) senders.push_back(SpawnNumberedSender(1, kSize));
    AnnouncementCounter listener(server);

    ChannelQueueStats stats{};
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(ChannelGetQueueStats(server, &stats));
    } while (uint64_t{stats.queuedBytes} + stats.unfinishedBytes < KESP_QUEUE_MAX_BYTES && Clock::now() < deadline);
    listener.Settled();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for an overrun to show
    ASSERT_TRUE(ChannelGetQueueStats(server, &stats));
    EXPECT_GE(uint64_t{stats.queuedBytes} + stats.unfinishedBytes, KESP_QUEUE_MAX_BYTES) << "the bound was never reached";
    // The peak since the server was created, so a short overrun between two samples is caught as
    // well. One 8 MiB packet may complete past the bound, a second may not.
    EXPECT_LE(stats.maxQueuedBytes, KESP_QUEUE_MAX_BYTES + kSize) << "more than one packet past the bound";

    uint32_t packets = 0, departures = 0;
    SharePacket* packet = nullptr;
    DisconnectRecord record;
    // Taking packets makes the room in which the held-up ones complete. The deadline is moved on
    // by 20 s, as filling the queue may have used up part of the first.
    while (departures < kPeers && Clock::now() < deadline + std::chrono::seconds(20)) {
        const int code = ChannelTakeEvent(server, &packet, &record);
        if (code == KESP_EVENT_TIMEOUT) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (code == KESP_EVENT_PACKET) {
            // Every sender sends a single packet, so each has index 0 and the same body, whichever
            // peer it came from.
            EXPECT_TRUE(std::string(packet->text, packet->length) == Numbered(0, kSize)) << "a packet was damaged";
            DestroySharePacket(packet);
            ++packets;
        } else {
            EXPECT_EQ(record.reason, static_cast<uint32_t>(KESP_DISCONNECT_CLOSED));
            ++departures;
        }
    }
    EXPECT_EQ(packets, kPeers);
    EXPECT_EQ(departures, kPeers);
    for (pid_t sender : senders) EXPECT_EQ(WaitChild(sender), 0);
    ASSERT_TRUE(ChannelGetQueueStats(server, &stats));
    EXPECT_LE(stats.maxQueuedBytes, KESP_QUEUE_MAX_BYTES + kSize);
    listener.Stop();
    ChannelDestroy(server);
}

// A full queue wakes its reader only once the host has taken it down to
// half, not at every freed slot; then it fills up again and nothing is lost.
TEST_F(Channel, FullQueueWakesTheReaderAtHalfAndLosesNothing) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    constexpr uint32_t kCount = 3 * KESP_QUEUE_MAX_PACKETS;
    pid_t sender = SpawnNumberedSender(kCount, 64);
    AnnouncementCounter listener(server);
    // Equality also shows that the reader stopped at the bound, not only that it got that far.
    ASSERT_EQ(listener.Until(KESP_QUEUE_MAX_PACKETS), KESP_QUEUE_MAX_PACKETS);

    uint32_t next = 0;
    auto take = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            SharePacket* p = ChannelGetRecvPacket(server);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(IndexOf(std::string(p->text, p->length)), next) << "lost or out of order";
            ++next;
            DestroySharePacket(p);
        }
    };
    // Down to one above half: the reader sleeps on.
    take(KESP_QUEUE_MAX_PACKETS / 2 - 1);
    EXPECT_EQ(listener.Settled(), KESP_QUEUE_MAX_PACKETS) << "the reader was woken before the low-water mark";
    // At half it wakes and fills the queue again.
    take(1);
    // With a limit of 100, the 49 takes leave 51 queued and the reader asleep; this one more
    // leaves 50, and it wakes, reads 50 and sleeps at the full queue again, with 150 announced in
    // all. The sender has three times the limit to send, so it does not run dry.
    EXPECT_EQ(listener.Until(KESP_QUEUE_MAX_PACKETS + KESP_QUEUE_MAX_PACKETS / 2),
              KESP_QUEUE_MAX_PACKETS + KESP_QUEUE_MAX_PACKETS / 2);

    // The rest, in order, then the sender's departure.
    SharePacket* packet = nullptr;
    DisconnectRecord record;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    for (bool gone = false; !gone && Clock::now() < deadline;) {
        int code = ChannelTakeEvent(server, &packet, &record);
        if (code == KESP_EVENT_TIMEOUT) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (code == KESP_EVENT_PACKET) {
            ASSERT_EQ(IndexOf(std::string(packet->text, packet->length)), next);
            ++next;
            DestroySharePacket(packet);
        } else {
            ASSERT_EQ(code, KESP_EVENT_DISCONNECT);
            gone = true;
        }
    }
    EXPECT_EQ(next, kCount);
    EXPECT_EQ(WaitChild(sender), 0);
    listener.Stop();
    ChannelDestroy(server);
}

// Batch takes release the queue as single takes do: a full queue's reader
// sleeps on while a batch leaves it above half and is woken by the batch
// that crosses half, even in its middle; nothing is lost or reordered.
TEST_F(Channel, BatchTakesKeepTheQueueBoundAndWakeTheReaderAtHalf) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    constexpr uint32_t kCount = 3 * KESP_QUEUE_MAX_PACKETS;
    pid_t sender = SpawnNumberedSender(kCount, 64);
    AnnouncementCounter listener(server);
    ASSERT_EQ(listener.Until(KESP_QUEUE_MAX_PACKETS), KESP_QUEUE_MAX_PACKETS);

    uint32_t next = 0;
    bool gone = false;
    std::vector<ChannelEvent> events(100);
    // Takes up to n events in batches of at most `batch`; returns how many.
    auto take = [&](uint32_t n, uint32_t batch) {
        uint32_t taken = 0;
        while (taken < n && !gone) {
            // The array holds 100 events, so no caller may ask for a larger batch. The smaller of
            // batch and what is still wanted keeps the total at n exactly, and the tests on the
            // half mark need that.
            const uint32_t got = ChannelTakeEvents(server, events.data(), std::min(batch, n - taken), 1u << 20);
            if (got == 0) break;
            for (uint32_t i = 0; i < got; ++i) {
                if (events[i].kind == KESP_EVENT_DISCONNECT) {
                    gone = true;
                    EXPECT_EQ(i + 1, got) << "the departure comes last";
                    continue;
                }
                EXPECT_EQ(IndexOf(std::string(events[i].packet->text, events[i].packet->length)), next)
                    << "lost or out of order";
                ++next;
                DestroySharePacket(events[i].packet);
            }
            // Counts the departure too, while next counts packets only, so the two can differ by
            // one at the end.
            taken += got;
        }
        return taken;
    };
    // Down to three above half: the reader sleeps on.
    ASSERT_EQ(take(KESP_QUEUE_MAX_PACKETS / 2 - 3, 100), KESP_QUEUE_MAX_PACKETS / 2 - 3);
    ChannelQueueStats stats{};
    ASSERT_TRUE(ChannelGetQueueStats(server, &stats));
    // Half of the limit less three were taken: of 100 packets 47 are gone and 53 remain, three
    // above the mark.
    EXPECT_EQ(stats.queuedPackets, KESP_QUEUE_MAX_PACKETS / 2 + 3);
    EXPECT_EQ(stats.queuedBytes, (KESP_QUEUE_MAX_PACKETS / 2 + 3) * 64u);
    EXPECT_EQ(listener.Settled(), KESP_QUEUE_MAX_PACKETS) << "the reader was woken before the low-water mark";
    // One batch of ten reaches half on its third event: the reader wakes
    // and fills the queue again.
    UntilAsleep(sender);
    // Continuing with a limit of 100, the batch takes the level from 53 to 43 and passes 50 on the
    // way. The reader then has room for 57 more, so 157 announcements are expected: 100, half of
    // that, and the 7 the batch went below the mark.
    ASSERT_EQ(take(10, 10), 10u);
    EXPECT_EQ(listener.Until(KESP_QUEUE_MAX_PACKETS + KESP_QUEUE_MAX_PACKETS / 2 + 7),
              KESP_QUEUE_MAX_PACKETS + KESP_QUEUE_MAX_PACKETS / 2 + 7);

    // The rest, in order, then the sender's departure.
    for (auto deadline = Clock::now() + std::chrono::seconds(30); !gone && Clock::now() < deadline;)
        if (take(kCount, 64) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(gone);
    // Compared with the number sent, which shows that nothing was dropped where batches and
    // refills met.
    EXPECT_EQ(next, kCount);
    EXPECT_EQ(WaitChild(sender), 0);
    ASSERT_TRUE(ChannelGetQueueStats(server, &stats));
    EXPECT_LE(stats.maxQueuedPackets, KESP_QUEUE_MAX_PACKETS);
    listener.Stop();
    ChannelDestroy(server);
}

// ---------------------------------------------------------------- fairness

// One peer floods while the host falls behind; a second peer's lone packet
// must not wait behind the flood: once sent it is taken within what the
// queue held plus a bounded share of the flood.
TEST_F(Channel, FloodingPeerCannotHoldBackAnotherPeersPacket) {
    ChannelHandle server = ChannelCreate(kChannel);
    ASSERT_NE(server, 0u) << ChannelLastError();
    constexpr size_t kFloodSize = 32;
    pid_t flooder = Fork([] {
        ChannelHandle h = ChannelConnect(kChannel);
        if (!h) return 10;
        std::string body(kFloodSize, 'f');
        while (ChannelSend(h, body.data(), kFloodSize, 1) == 0) {
        }
        return 0;  // ends when the server closes
    });
    int go[2], sent[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(sent), 0);
    pid_t lone = Fork([&] {
        // The child gives up its own copy of the write end, because the last read below waits for
        // the end of the pipe and would never see it. The flooder was forked before the pipes were
        // made and holds no copy.
        close(go[1]);
        close(sent[0]);
        ChannelHandle h = ChannelConnect(kChannel);
        if (!h) return 10;
        char b;
        if (read(go[0], &b, 1) != 1) return 11;
        if (ChannelSendText(h, "lone") != 0) return 12;
        if (write(sent[1], &b, 1) != 1) return 13;
        if (read(go[0], &b, 1) != 0) return 14;  // stays connected until told
        return 0;
    });
    close(go[0]);
    close(sent[1]);

    std::atomic<uint32_t> announced{0};
    std::atomic<pid_t> listenerTid{0};
    std::thread listener([&] {
        listenerTid = gettid();
        for (;;) {
            int code = ChannelWaitForEvent(server, 60000);
            if (code != KESP_EVENT_PACKET && code != KESP_EVENT_DISCONNECT) return;
            ++announced;
        }
    });
    CloseAndJoin joiner{server, listener};
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (announced < KESP_QUEUE_MAX_PACKETS && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(announced.load(), KESP_QUEUE_MAX_PACKETS) << "the flood never filled the queue";
    // The packet is sent only while the queue is full and the reader asleep, so what lies ahead of
    // it is known: the queue's content and what the reader takes from the flood afterwards.
    UntilBlockedInKernelWait(listenerTid);

    char b = 1;
    ASSERT_EQ(write(go[1], &b, 1), 1);
    // The answer comes after the send has returned, so the counting below starts with the packet
    // already on its way.
    ASSERT_EQ(read(sent[0], &b, 1), 1);
    uint64_t before = 0;
    bool found = false;
    SharePacket* packet = nullptr;
    DisconnectRecord record;
    deadline = Clock::now() + std::chrono::seconds(20);
    // Three limits end the search: the packet, the time, and a count of flood packets far above
    // what the check below allows, so a starved peer ends in a failed test and not in an endless
    // one.
    while (!found && Clock::now() < deadline && before < 2000000) {
        int code = ChannelTakeEvent(server, &packet, &record);
        if (code == KESP_EVENT_TIMEOUT) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(code, KESP_EVENT_PACKET);
        // A host slower than the flood, so that the queue stays full.
        for (auto until = Clock::now() + std::chrono::microseconds(5); Clock::now() < until;) {
        }
        if (packet->length == 4 && std::string(packet->text) == "lone")
            found = true;
        else
            ++before;
        DestroySharePacket(packet);
    }
    EXPECT_TRUE(found) << "the lone packet never came";
    std::printf("flood packets taken before the lone packet: %llu\n", static_cast<unsigned long long>(before));
    // What the queue held when it was sent, plus at most one read's worth
    // of flood frames per turn for the flooder.
    const uint64_t framesPerRead = 64 * 1024 / (8 + kFloodSize) + 1;
    EXPECT_LE(before, KESP_QUEUE_MAX_PACKETS + 2 * framesPerRead)
        << "flood packets taken between the lone packet's send and its arrival";
    // Also ends the flooder, whose loop runs until a send fails; it is reaped only after this.
    ChannelClose(server);
    listener.join();
    // The lone peer stays connected until this end is closed, so its departure cannot fall among
    // the events counted above.
    close(go[1]);
    close(sent[0]);
    EXPECT_EQ(WaitChild(flooder), 0);
    EXPECT_EQ(WaitChild(lone), 0);
    ChannelDestroy(server);
}

}  // namespace
