// Topics to handlers: several subscriptions and maps in one relay, the
// envelope, shared subscriptions split between two relays, and the short
// options of mosquitto_sub.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>
#include <string>
#include <vector>

#include "relay_fixture.h"

namespace relay_test {
namespace {

class RelayTopics : public RelayTest {};

TEST_F(RelayTopics, SeveralFiltersAndMapsNameTheHandlersFirstMatchFirst) {
    ASSERT_TRUE(StartRelay({"-t", "veska/notify/#", "-t", "sensors/+/temperature", "-t", "rooms/#", "--map",
                            "sensors/+/temperature=T1", "--map", "veska/notify/special/#=T2", "--map",
                            "rooms/+/light=T3", "--map", "rooms/#=T4"}));
    struct Case {
        std::string topic, payload, recorded;  // recorded: "" when not delivered
    };
    const std::vector<Case> cases = {
        {"veska/notify/Kinds", "1", "Kinds i:1"},              // the '#' levels
        {"sensors/kitchen/temperature", "2", "T1 i:2"},        // a map
        {"sensors/hall/temperature", "3", "T1 i:3"},
        {"sensors/hall/humidity", "4", ""},                    // no subscription
        {"veska/notify/special/x", "5", "T2 i:5"},             // the map before the '#'
        {"rooms/hall/light", "6", "T3 i:6"},                   // the first matching map
        {"rooms/hall/door", "7", "T4 i:7"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        ASSERT_TRUE(Publish(c.topic, c.payload)) << c.topic;
        if (!c.recorded.empty()) expected.push_back(c.recorded);
    }
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Calls(), expected) << Describe();
}

TEST_F(RelayTopics, MapsAloneAreSubscribedAndTheEnvelopeTellsTheTopic) {
    ASSERT_TRUE(StartRelay({"--map", "sensors/+/temperature=Kinds", "--envelope"}));
    ASSERT_TRUE(Publish("sensors/kitchen/temperature", R"({"c":21.5})"));
    ASSERT_TRUE(Publish("sensors/hall/temperature", ""));
    ASSERT_TRUE(Host().WaitForLineStartingWith("Kinds {\"id\"=i:2,", kLimit)) << Describe();
    const std::vector<std::string> calls = Calls();
    ASSERT_EQ(calls.size(), 2u) << Describe();
    // The recorder writes the members in name order; the id is the MQTT
    // packet id, which the broker chooses.
    for (const auto& [call, payload, topic] :
         {std::tuple{calls[0], std::string(R"("payload"={"c"=f:21.5},)"), std::string("sensors/kitchen/temperature")},
          std::tuple{calls[1], std::string(), std::string("sensors/hall/temperature")}}) {
        EXPECT_EQ(call.rfind("Kinds {\"id\"=i:", 0), 0u) << call;
        EXPECT_NE(call.find("," + payload + "\"redelivered\"=false,\"topic\"=\"" + topic + "\"}"), std::string::npos)
            << call;
    }
}

TEST_F(RelayTopics, TheShortOptionsOfMosquittoSub) {
    ASSERT_TRUE(StartRelayWith({"-h", "127.0.0.1", "-p", std::to_string(Broker().Port()), "-i",
                                BrokerArguments()[3], "-t", "veska/notify/#", "-k", "30", "-v"}));
    ASSERT_TRUE(Publish("veska/notify/T1", "1"));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Calls(), std::vector<std::string>{"T1 i:1"}) << Describe();
    EXPECT_TRUE(Relay().WaitForStderr("forwarded 'veska/notify/T1' to T1", kLimit)) << Describe();
}

// Two relays in one group of a shared subscription: the broker gives each
// message to one of them, so each is handled once, and both take a part.
TEST_F(RelayTopics, ASharedSubscriptionSplitsTheMessagesBetweenTwoRelays) {
    const std::string shared = "$share/veska/veska/notify/#";
    ASSERT_TRUE(StartRelay({"-t", shared}));
    std::vector<std::string> second = {"--broker", Broker().Address(), "--client-id", BrokerArguments()[3] + "-b",
                                       "-t", shared};
    e2e::Process other(RELAY_PROGRAM, second);
    ASSERT_TRUE(other.WaitForStderr("kesp-relay: subscribed to '" + shared + "'", kLimit)) << other.Describe();
    const size_t count = 2000;
    ASSERT_TRUE(PublishSequences({"veska/notify/T1"}, 1, count));
    // Both relays hand over in order, but not in step: wait for every number.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (CheckStream(Calls(), "T1", count).missing > 0 && std::chrono::steady_clock::now() < deadline)
        Host().WaitForLine("\n", e2e::Duration(50));
    const StreamCheck check = CheckStream(Calls(), "T1", count);
    EXPECT_EQ(check.missing + check.duplicates, 0u) << check.Describe() << "\n" << Describe();
    ASSERT_TRUE(other.Signal(SIGTERM));
    ASSERT_TRUE(other.WaitExit(kLimit));
    const auto status = StopRelay(SIGTERM);
    ASSERT_TRUE(status && status->exited && status->code == 0) << Describe();
    for (const std::string& log : {Describe(), other.Err()}) {
        const size_t at = log.find("kesp-relay: stopped: ");
        ASSERT_NE(at, std::string::npos) << log;
        const unsigned long forwarded = std::stoul(log.substr(at + std::strlen("kesp-relay: stopped: ")));
        std::cout << "one relay of the group forwarded " << forwarded << " of " << count << "\n";
        EXPECT_GT(forwarded, 0u) << log;
    }
}

// A broker that stops answering, as behind a cut link: the default
// keep-alive notices it within about 15 s and says so.
TEST_F(RelayTopics, ADeadLinkIsNoticedWithinTheDefaultKeepAlive) {
    ASSERT_TRUE(StartRelay());
    ASSERT_TRUE(Broker().Pause());
    const auto paused = std::chrono::steady_clock::now();
    const bool noticed = Relay().WaitForStderr("lost the connection to the broker", e2e::Duration(20000));
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - paused).count();
    ASSERT_TRUE(Broker().Resume());
    ASSERT_TRUE(noticed) << Describe();
    std::cout << "noticed after " << seconds << " s\n";
    EXPECT_NE(Relay().Err().find("the broker did not answer within the keep-alive interval of 7 s"),
              std::string::npos)
        << Describe();
    ASSERT_TRUE(Relay().WaitForStderr("(session resumed)", kLimit)) << Describe();
    ASSERT_TRUE(Publish("veska/notify/T1", "1"));
    ASSERT_TRUE(Settle());
}

}  // namespace
}  // namespace relay_test
