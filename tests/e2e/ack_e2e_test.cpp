// Acknowledgements from a running veska-host: what a peer that asked for
// them learns of each packet, beside a peer that did not ask.
#include <gtest/gtest.h>

#include <kespIPC.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "channel_peer.h"
#include "recording_host.h"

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
        {{"--ack", "--handler", "Missing"}, "", 6, "the notification: dropped by the host: no handler of that name"},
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
    EXPECT_NE(run.err.find("the notification was not handled"), std::string::npos) << run.err;
    ChannelClose(server);  // also when no packet came
    reader.join();
    ChannelDestroy(server);
}

}  // namespace
}  // namespace e2e
