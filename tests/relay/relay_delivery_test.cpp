// What reaches the Lua handlers through broker, relay, channel and
// veska-host: bodies of every JSON kind, handler names as written, refused
// input between good messages, the size and nesting limits, and per-topic
// order over a long stream.
#include <gtest/gtest.h>

#include <kespIPC.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "relay_fixture.h"

namespace relay_test {
namespace {

const std::string kPrefix = "veska/notify/";

std::string Nested(int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string NestedRendering(int depth, const std::string& inner) {
    std::string text = inner;
    for (int i = 0; i < depth; ++i) text = "{1=" + text + "}";
    return text;
}

std::string WriteFile(const std::string& directory, const std::string& name, const std::string& content) {
    const std::string path = directory + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

class RelayDelivery : public RelayTest {};

TEST_F(RelayDelivery, BodiesOfEveryJsonKindReachTheHandlerAsLuaValues) {
    ASSERT_TRUE(StartRelay());
    struct Case {
        std::string payload, recorded;
    };
    const std::vector<Case> cases = {
        {R"({"name":"Ada","n":5,"tags":["x","y"],"inner":{"ok":true}})",
         R"({"inner"={"ok"=true},"n"=i:5,"name"="Ada","tags"={1="x",2="y"}})"},
        {R"([1, 2.5, "three", true, null, false])", R"({1=i:1,2=f:2.5,3="three",4=true,6=false})"},
        {"42", "i:42"},
        {"-2147483648", "i:-2147483648"},
        {"1766400000000", "f:1766400000000"},
        {"2.5e3", "f:2500"},
        {R"("text with \"quotes\" and \u00fc")", R"("text with \"quotes\" and \xc3\xbc")"},
        {"true", "true"},
        {"false", "false"},
        {"null", "nil"},
        {"{}", "nil"},
        {"[]", "nil"},
        {"", "nil"},  // an empty payload: a notification without body
        {"  \n 7 \n", "i:7"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        ASSERT_TRUE(Publish(kPrefix + "Kinds", c.payload)) << c.payload;
        expected.push_back("Kinds " + c.recorded);
    }
    // Handler names are the rest of the topic, as written.
    ASSERT_TRUE(Publish(kPrefix + "a/b?c=1", "1"));
    expected.push_back("a/b?c=1 i:1");
    ASSERT_TRUE(Publish(kPrefix + "Grüße", "2"));
    expected.push_back("Grüße i:2");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Calls(), expected) << Describe();
}

TEST_F(RelayDelivery, RefusedInputIsCountedAndReportedWithoutBlockingTheMessagesBehindIt) {
    ASSERT_TRUE(StartRelay());
    const int depth = 30;  // the body's limit: the document adds one level
    struct Case {
        std::string topic, payload;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"Kinds", "1", true},
        {"Kinds", "{\"unfinished\":", false},
        {"Kinds", "2", true},
        {"Kinds", "1 2", false},
        {"Kinds", "3", true},
        {"Kinds", "{\"a\":1},\"head\":\"zindle://notify/T1\"", false},
        {"Kinds", "not json", false},
        {"Kinds", "\"bad \\x escape\"", false},
        {"Kinds", "[\"unterminated]", false},
        {"", "4", false},        // topic veska/notify/: empty handler name
        {"Deep", Nested(depth, "1"), true},
        {"Deep", Nested(depth + 1, "1"), false},
        {"Kinds", "5", true},
    };
    std::vector<std::string> expected;
    size_t refused = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(Publish(kPrefix + c.topic, c.payload)) << c.payload;
        if (c.delivered)
            expected.push_back(c.topic + " " + (c.topic == "Deep" ? NestedRendering(depth, "i:1") : "i:" + c.payload));
        else
            ++refused;
    }
    // The parent level matches the filter too, with no handler name; a zero
    // byte is never part of JSON text.
    ASSERT_TRUE(Publish("veska/notify", "6"));
    ASSERT_TRUE(PublishFile(kPrefix + "Kinds", WriteFile(Broker().Directory(), "zero", std::string("\"a\0b\"", 5))));
    refused += 2;
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Calls(), expected) << Describe();
    // SIGUSR1 prints the counts while the relay runs.
    ASSERT_TRUE(Relay().Signal(SIGUSR1));
    EXPECT_TRUE(Relay().WaitForStderr("kesp-relay: " + std::to_string(expected.size() + 1) + " forwarded, 0 sent again, ",
                                      kLimit))
        << Describe();

    const auto status = StopRelay(SIGTERM);
    ASSERT_TRUE(status && status->exited && status->code == 0) << Describe();
    const std::string log = Describe();
    // The first refusal is reported at once, with its topic; the rest are
    // counted within the rate limit.
    EXPECT_NE(log.find("refused the message on 'veska/notify/Kinds': payload is not JSON"), std::string::npos) << log;
    EXPECT_NE(log.find(", " + std::to_string(refused) + " refused, 0 held, 0 given up"), std::string::npos) << log;
}

// Each message has its line, and a refusal says in the relay's words where
// the payload stops being JSON.
TEST_F(RelayDelivery, AnnouncesEachMessageWithVerbose) {
    ASSERT_TRUE(StartRelay({"--verbose"}));
    ASSERT_TRUE(Publish(kPrefix + "T1", "1"));
    const struct {
        const char* payload;
        const char* reason;
    } refusals[] = {
        {"{", "payload is not JSON: the text ends before the JSON value does"},
        {"not json", "payload is not JSON: unexpected 'n' at byte 1"},
        {"{\"a\" 1}", "payload is not JSON: unexpected '1' at byte 6; expected ':' after a member name"},
        {"[1, tru]", "payload is not JSON: unexpected 't' at byte 5"},
        {"1 2", "payload is not JSON: more text follows its JSON value at byte 3"},
    };
    for (const auto& r : refusals) ASSERT_TRUE(Publish(kPrefix + "T1", r.payload));
    ASSERT_TRUE(Publish(kPrefix + "T1", "[1]"));
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(Relay().WaitForStderr("forwarded 'veska/notify/T1' to T1 (38 bytes)", kLimit)) << Describe();
    int n = 0;
    for (const auto& r : refusals) {
        const std::string line = "kesp-relay: refused the message on 'veska/notify/T1': " + std::string(r.reason) +
                                 " (" + std::to_string(++n) + " refused so far)\n";
        EXPECT_TRUE(Relay().WaitForStderr(line, kLimit)) << line << "\n" << Describe();
    }
    EXPECT_TRUE(Relay().WaitForStderr("forwarded 'veska/notify/T1' to T1 (40 bytes)", kLimit)) << Describe();
}

TEST_F(RelayDelivery, APayloadThatFillsThePacketExactlyArrivesAndOneByteMoreIsRefused) {
    ASSERT_TRUE(StartRelay());
    const std::string around = R"({"head":"zindle://notify/Big","body":)" + std::string("}");
    const size_t text = KESP_MAX_PACKET_SIZE - around.size() - 2;  // the string's bytes, without quotes
    const std::string fits = "\"" + std::string(text, 'a') + "\"";
    ASSERT_TRUE(PublishFile(kPrefix + "Big", WriteFile(Broker().Directory(), "too-big", "\"a" + fits.substr(1))));
    ASSERT_TRUE(PublishFile(kPrefix + "Big", WriteFile(Broker().Directory(), "fits", fits)));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Calls(), std::vector<std::string>{"Big len:" + std::to_string(text)}) << Describe();
    EXPECT_TRUE(Relay().WaitForStderr("refused the message on 'veska/notify/Big': the notification would be " +
                                      std::to_string(KESP_MAX_PACKET_SIZE + 1) + " bytes, above the packet limit",
                                      kLimit))
        << Describe();
}

TEST_F(RelayDelivery, KeepsTheOrderOfEachTopicOverTenThousandMessages) {
    ASSERT_TRUE(StartRelay());
    const std::vector<std::string> handlers = {"T1", "T2", "T3", "T4"};
    std::vector<std::string> topics;
    for (const std::string& h : handlers) topics.push_back(kPrefix + h);
    const size_t perTopic = 2500;
    ASSERT_TRUE(PublishSequences(topics, 1, perTopic));
    ASSERT_TRUE(Settle());
    const std::vector<std::string> calls = Calls();
    EXPECT_EQ(calls.size(), perTopic * handlers.size());
    for (const std::string& h : handlers) {
        const StreamCheck check = CheckStream(calls, h, perTopic);
        EXPECT_EQ(check.duplicates + check.missing + check.outOfOrder, 0u) << h << ": " << check.Describe();
    }
}

// With a slow host and small windows (one message, a few) the window is
// always full and the relay waits for acknowledgements before each read:
// every message still arrives, in order, once, and none is left held.
TEST_F(RelayDelivery, ASlowHostBehindASmallWindowGetsEveryMessageInOrder) {
    const struct {
        size_t window;
        std::string handler;
    } cases[] = {{1, "T1"}, {8, "T2"}};
    for (const auto& [window, handler] : cases) {
        SCOPED_TRACE("--in-flight " + std::to_string(window));
        ASSERT_TRUE(StopHost());
        ASSERT_TRUE(StartHost(2));
        ASSERT_TRUE(StartRelay({"--in-flight", std::to_string(window)}));
        const size_t count = 150;
        Publishers publishers = StartPublishers({kPrefix + handler});
        ASSERT_TRUE(Feed(publishers, 1, count));
        ASSERT_TRUE(End(publishers));
        ASSERT_TRUE(WaitForCalls(handler + " i:" + std::to_string(count)));
        const auto status = StopRelay(SIGTERM);
        ASSERT_TRUE(status && status->exited && status->code == 0) << Describe();
        EXPECT_NE(Describe().find("stopped: " + std::to_string(count) + " forwarded, 0 sent again, " +
                                  std::to_string(count) + " handled, 0 dropped by the host, 0 refused, 0 held"),
                  std::string::npos)
            << Describe();
        const StreamCheck check = CheckStream(Calls(), handler, count);
        EXPECT_EQ(check.duplicates + check.missing + check.outOfOrder, 0u) << check.Describe();
    }
}

}  // namespace
}  // namespace relay_test
