// Nothing lost while the pieces come and go: the relay stopped and
// restarted or killed in the middle of a stream, the host stopped while
// messages arrive, the broker restarted with its saved sessions, and the
// relay's stop while it holds a message the host cannot take.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "relay_fixture.h"

namespace relay_test {
namespace {

const std::vector<std::string> kTopics = {"veska/notify/T1", "veska/notify/T2"};
const std::vector<std::string> kHandlers = {"T1", "T2"};
constexpr size_t kHalf = 2000;

class RelayRestart : public RelayTest {
protected:
    // Publishes 1..kHalf on each topic, interrupts the relay with signal
    // once the host has seen a part of them, publishes kHalf+1..2*kHalf while
    // it is away, starts it again and returns how each stream arrived.
    std::vector<StreamCheck> InterruptRelayMidStream(int signal) {
        std::vector<StreamCheck> checks;
        Publishers publishers = StartPublishers(kTopics);
        EXPECT_TRUE(Feed(publishers, 1, kHalf));
        EXPECT_TRUE(Host().WaitForLine("T1 i:" + std::to_string(kHalf / 4), kLimit)) << Describe();
        const auto status = StopRelay(signal);
        EXPECT_TRUE(status) << Describe();
        if (status && signal == SIGTERM) {
            EXPECT_TRUE(status->exited && status->code == 0) << status->Describe();
        }
        if (status && signal == SIGKILL) {
            EXPECT_EQ(status->signal, SIGKILL) << status->Describe();
        }
        EXPECT_TRUE(Feed(publishers, kHalf + 1, 2 * kHalf));
        EXPECT_TRUE(StartRelay());
        EXPECT_TRUE(Relay().WaitForStderr("(session resumed)", kLimit)) << Describe();
        EXPECT_TRUE(End(publishers));
        EXPECT_TRUE(Settle());
        for (const std::string& handler : kHandlers) {
            checks.push_back(CheckStream(Calls(), handler, 2 * kHalf));
            std::cout << handler << " after " << strsignal(signal) << ": " << checks.back().Describe() << "\n";
        }
        return checks;
    }
};

TEST_F(RelayRestart, StoppedAndRestartedWhilePublishingEverythingArrivesInOrder) {
    ASSERT_TRUE(StartRelay());
    for (const StreamCheck& check : InterruptRelayMidStream(SIGTERM)) {
        EXPECT_EQ(check.missing, 0u) << check.Describe();
        EXPECT_EQ(check.outOfOrder, 0u) << check.Describe();
        // QoS 1 would allow duplicates, but a relay that stops cleanly has
        // handed the broker every acknowledgement.
        EXPECT_EQ(check.duplicates, 0u) << check.Describe();
    }
}

TEST_F(RelayRestart, KilledMidStreamAtMostTheMessageInHandIsMissing) {
    ASSERT_TRUE(StartRelay());
    size_t missing = 0;
    for (const StreamCheck& check : InterruptRelayMidStream(SIGKILL)) {
        missing += check.missing;
        EXPECT_EQ(check.outOfOrder, 0u) << check.Describe();
    }
    EXPECT_LE(missing, 1u);
}

// After a relay kill the broker sends again what it had not seen
// acknowledged; with the envelope each of those carries the id it had the
// first time, so a handler can tell the repeat.
TEST_F(RelayRestart, KilledMidStreamTheBrokersResendsKeepTheirIds) {
    ASSERT_TRUE(StartRelay({"--envelope"}));
    const auto arrived = [this](size_t n) {
        const std::string text = "\"payload\"=i:" + std::to_string(n) + ",";
        const auto calls = Calls();
        return std::any_of(calls.begin(), calls.end(),
                           [&](const std::string& call) { return call.find(text) != std::string::npos; });
    };
    const auto waitFor = [&](size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (!arrived(n) && std::chrono::steady_clock::now() < deadline)
            Host().WaitForLine("\n", e2e::Duration(20));
        return arrived(n);
    };
    Publishers publishers = StartPublishers({kTopics[0]});
    ASSERT_TRUE(Feed(publishers, 1, 2 * kHalf));
    ASSERT_TRUE(waitFor(kHalf / 4)) << Describe();
    const auto status = StopRelay(SIGKILL);
    ASSERT_TRUE(status) << Describe();
    ASSERT_TRUE(StartRelay({"--envelope"}));
    ASSERT_TRUE(End(publishers));
    ASSERT_TRUE(waitFor(2 * kHalf)) << Describe();
    std::map<std::string, std::string> idOf;  // payload -> id
    size_t repeats = 0;
    for (const std::string& call : Calls()) {
        const size_t id = call.find("{\"id\"=i:"), payload = call.find("\"payload\"=i:");
        if (id == std::string::npos || payload == std::string::npos) continue;
        const std::string idText = call.substr(id + 8, call.find(',', id) - id - 8);
        const std::string payloadText = call.substr(payload + 12, call.find(',', payload) - payload - 12);
        const auto [at, fresh] = idOf.emplace(payloadText, idText);
        if (!fresh) {
            ++repeats;
            EXPECT_EQ(at->second, idText) << "payload " << payloadText;
        }
    }
    std::cout << repeats << " messages came twice after the kill\n";
    EXPECT_GE(idOf.size(), 2 * kHalf - 1);  // at most the message in hand is missing
}

TEST_F(RelayRestart, MessagesWaitAtTheBrokerWhileTheHostIsDown) {
    ASSERT_TRUE(StartRelay());
    ASSERT_TRUE(PublishSequences({kTopics[0]}, 1, 100));
    ASSERT_TRUE(Settle());
    ASSERT_TRUE(StopHost());
    ASSERT_TRUE(PublishSequences({kTopics[0]}, 101, 600));
    ASSERT_TRUE(Relay().WaitForStderr("cannot reach the host on channel 33", kLimit)) << Describe();
    ASSERT_TRUE(StartHost());
    ASSERT_TRUE(Relay().WaitForStderr("the host is reachable again", kLimit)) << Describe();
    ASSERT_TRUE(Settle());
    const StreamCheck check = CheckStream(Calls(), "T1", 600);
    EXPECT_EQ(check.duplicates + check.missing + check.outOfOrder, 0u) << check.Describe();
}

TEST_F(RelayRestart, BrokerRestartedWithPersistenceDeliversWhatItSaved) {
    ASSERT_TRUE(StartRelay());
    ASSERT_TRUE(PublishSequences({kTopics[0]}, 1, 100));
    ASSERT_TRUE(Settle());
    // With the host down the relay holds one message and the broker the
    // rest, which it saves when it stops.
    ASSERT_TRUE(StopHost());
    ASSERT_TRUE(PublishSequences({kTopics[0]}, 101, 600));
    ASSERT_TRUE(Relay().WaitForStderr("cannot reach the host on channel 33", kLimit)) << Describe();
    ASSERT_TRUE(Broker().Stop());
    ASSERT_TRUE(Broker().Start());
    ASSERT_TRUE(StartHost());
    ASSERT_TRUE(Relay().WaitForStderr("(session resumed)", kLimit)) << Describe();
    ASSERT_TRUE(Settle());
    const StreamCheck check = CheckStream(Calls(), "T1", 600);
    std::cout << "T1 after a broker restart: " << check.Describe() << "\n";
    EXPECT_EQ(check.missing, 0u) << check.Describe();
    EXPECT_EQ(check.outOfOrder, 0u) << check.Describe();
}

// A broker killed outright saves nothing: the messages it took since its
// last save (mosquitto's autosave_interval, 30 minutes by default) are gone,
// and so is a session it never saved. What the relay holds still arrives.
TEST_F(RelayRestart, BrokerKilledLosesWhatItHadNotSaved) {
    ASSERT_TRUE(StartRelay());
    ASSERT_TRUE(PublishSequences({kTopics[0]}, 1, 100));
    ASSERT_TRUE(Settle());
    ASSERT_TRUE(StopHost());
    ASSERT_TRUE(PublishSequences({kTopics[0]}, 101, 600));
    ASSERT_TRUE(Relay().WaitForStderr("cannot reach the host on channel 33", kLimit)) << Describe();
    ASSERT_TRUE(Broker().Kill());
    ASSERT_TRUE(Broker().Start());
    ASSERT_TRUE(StartHost());
    // The broker forgot the session: the relay subscribes a second time.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    const auto subscribed = [this] {
        const std::string& log = Relay().Err();
        const size_t first = log.find("subscribed to");
        return first != std::string::npos && log.find("subscribed to", first + 1) != std::string::npos;
    };
    while (!subscribed() && std::chrono::steady_clock::now() < deadline)
        Relay().WaitForStderr("\n\n\n", e2e::Duration(100));  // a pause that reads the relay's output
    ASSERT_TRUE(subscribed()) << Describe();
    ASSERT_TRUE(Settle());
    const StreamCheck check = CheckStream(Calls(), "T1", 600);
    std::cout << "T1 after a broker kill: " << check.Describe() << "\n";
    // The first 100 and the one the relay held arrived; the broker's queue
    // did not survive.
    EXPECT_GT(check.missing, 0u) << check.Describe();
    EXPECT_LE(check.missing, 499u) << check.Describe();
    EXPECT_EQ(check.outOfOrder, 0u) << check.Describe();
}

// A broker that keeps at most 100 messages for an absent session drops the
// rest and says so in its log.
TEST_F(RelayRestart, TheBrokersQueueLimitDropsWhatIsAboveItAndLogsIt) {
    ASSERT_TRUE(Broker().Stop());
    Broker().AddConfiguration({"max_queued_messages 100"});
    ASSERT_TRUE(Broker().Start());
    ASSERT_TRUE(StartRelay());
    ASSERT_TRUE(StopHost());
    ASSERT_TRUE(PublishSequences({kTopics[0]}, 1, 600));
    ASSERT_TRUE(Relay().WaitForStderr("cannot reach the host on channel 33", kLimit)) << Describe();
    ASSERT_TRUE(StartHost());
    ASSERT_TRUE(Relay().WaitForStderr("the host is reachable again", kLimit)) << Describe();
    // A marker published while the queue is still full is dropped too.
    bool settled = false;
    for (int attempt = 0; attempt < 30 && !settled; ++attempt) {
        ASSERT_TRUE(Publish("veska/notify/Mark", std::to_string(1000 + attempt)));
        settled = Host().WaitForLine("Mark i:" + std::to_string(1000 + attempt), e2e::Duration(1000));
    }
    ASSERT_TRUE(settled) << Describe();
    const StreamCheck check = CheckStream(Calls(), "T1", 600);
    std::cout << "T1 past the broker's queue limit of 100: " << check.Describe() << "\n";
    EXPECT_GT(check.missing, 0u) << check.Describe();
    EXPECT_EQ(check.outOfOrder, 0u) << check.Describe();
    EXPECT_NE(Broker().Log().find("Outgoing messages are being dropped for client"), std::string::npos)
        << Broker().Log();
}

// The relay reconnects by itself while nothing is in hand, too.
TEST_F(RelayRestart, ReconnectsToARestartedBroker) {
    ASSERT_TRUE(StartRelay());
    ASSERT_TRUE(Broker().Stop());
    ASSERT_TRUE(Relay().WaitForStderr("lost the connection to the broker", kLimit)) << Describe();
    ASSERT_TRUE(Broker().Start());
    ASSERT_TRUE(Relay().WaitForStderr("(session resumed)", kLimit)) << Describe();
    ASSERT_TRUE(PublishSequences({kTopics[0]}, 1, 50));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(CheckStream(Calls(), "T1", 50).missing, 0u);
}

}  // namespace
}  // namespace relay_test
