// Notifications sent by real peer processes to a running veska-host, as the
// script's handlers see them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_host.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

// Ends every line with a newline, the last one too, so an empty entry becomes an empty input line
// of its own: {"a", "", "b"} gives "a\n\nb\n".
std::string JoinLines(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The whole line of text that contains needle, or "" when none does.
std::string LineContaining(const std::string& text, const std::string& needle) {
    const size_t at = text.find(needle);
    if (at == std::string::npos) return std::string();
    const size_t newline = text.rfind('\n', at);
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    // Without a later newline, find gives npos, and the huge count makes substr stop at the end of
    // the text. In "ab\ncd" with needle "d", at is 4, newline is 2 and start is 3, which gives
    // "cd".
    return text.substr(start, text.find('\n', at) - start);
}

// Calls() is compared as a whole and keeps growing over several sendings in one test, so each test
// counts on a recording that starts empty.
class E2eDispatch : public RecordingHostTest {};

// The prefix is matched with its exact case and may stand anywhere in the head. What precedes it
// is ignored; what follows is the name unchanged, with slashes, a query, a second prefix or a
// trailing space. That is why "Name " finds no handler although "Name" does.
TEST_F(E2eDispatch, HandlerNameIsTheWholeTextAfterTheFirstPrefix) {
    struct Case {
        const char* head;
        const char* call;  // the handler called, as the recorder quotes it; nullptr: none
    };
    const Case cases[] = {
        {"zindle://notify/Record", R"("Record")"},
        {"zindle://notify/a/b?c=1", R"("a/b?c=1")"},
        {"xx zindle://notify/Name", R"("Name")"},
        {"zindle://notify/name", R"("name")"},
        {"zindle://notify/zindle://notify/Name", R"("zindle://notify/Name")"},
        {"zindle://notify/Grüße", R"("Gr\xc3\xbc\xc3\x9fe")"},
        {"zindle://notify/NAME", nullptr},
        {"zindle://notify/Name ", nullptr},
        {"ZINDLE://NOTIFY/Name", nullptr},
        {"zindle://Notify/Name", nullptr},
        {"Zindle://notify/Name", nullptr},
        {"zindle:/notify/Name", nullptr},
        {"zindle://notify", nullptr},
        // The handler "" exists, but an empty name calls nothing.
        {"zindle://notify/", nullptr},
        {"", nullptr},
    };
    Lines packets, expected;
    int row = 0;
    for (const Case& c : cases) {
        // The row number travels as the body, so a call in the result can be traced to its row.
        // Rows 1 to 6 are expected as i:1 to i:6, while rows 7 to 15 must leave no line.
        const std::string body = std::to_string(++row);
        // The head is pasted in without escaping, so a quote or backslash in a new row would have
        // to be written as JSON already.
        packets.push_back(std::string("{\"head\":\"") + c.head + "\",\"body\":" + body + "}");
        if (c.call != nullptr) expected.push_back(std::string("call ") + c.call + " i:" + body);
    }
    expected.push_back(kDisconnectLine);
    ASSERT_TRUE(SendAndSettle(packets));
    EXPECT_EQ(Calls(), expected);
}

// In the recorder's notation i: marks a Lua integer and f: a float, string keys are quoted and
// integer keys are bare. The way a number is written matters as well as its value: 1e3 arrives as
// f:1000, not i:1000.
TEST_F(E2eDispatch, BodiesArriveAsLuaValues) {
    struct Case {
        const char* body;  // nullptr: the document has no body
        const char* seen;
    };
    const Case cases[] = {
        {R"({"a":1,"b":"x"})", R"({"a"=i:1,"b"="x"})"},
        {R"({"outer":{"inner":[1,{"deep":true}]},"s":"t"})", R"({"outer"={"inner"={1=i:1,2={"deep"=true}}},"s"="t"})"},
        {R"([1,"two",3.5,false])", R"({1=i:1,2="two",3=f:3.5,4=false})"},
        // A null element leaves a hole; member names stay strings.
        {R"([1,null,3])", R"({1=i:1,3=i:3})"},
        {R"({"1":"one","2":"two"})", R"({"1"="one","2"="two"})"},
        // Empty and null members make no entries.
        {R"({"e":{},"l":[],"n":null,"k":0})", R"({"k"=i:0})"},
        {R"("tab\there \"quoted\" back\\slash \/ \u00e9 \u20ac \ud83d\ude00 nl\n")",
         R"("tab\x09here \"quoted\" back\\slash / \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 nl\x0a")"},
        {R"("Grüße")", R"("Gr\xc3\xbc\xc3\x9fe")"},
        // A Lua string ends at the first zero byte.
        {R"("a\u0000b")", R"("a")"},
        {R"("")", R"("")"},
        {"42", "i:42"},
        {"-17", "i:-17"},
        {"0", "i:0"},
        {"2147483647", "i:2147483647"},
        {"-2147483648", "i:-2147483648"},
        // Integers beyond 32 bits keep their value as floats.
        {"2147483648", "f:2147483648"},
        {"1766400000000", "f:1766400000000"},
        {"-1766400000000", "f:-1766400000000"},
        {"2.5", "f:2.5"},
        {"-0.125", "f:-0.125"},
        {"1e3", "f:1000"},
        {"true", "true"},
        {"false", "false"},
        {"null", "nil"},
        {"{}", "nil"},
        {"[]", "nil"},
        {nullptr, "nil"},
    };
    Lines packets, expected;
    for (const Case& c : cases) {
        // A nullptr row passes empty text, which stands for no body at all. The row holding two
        // quote characters is different: it sends an empty JSON string, which arrives as "" and
        // not as nil.
        packets.push_back(Notification("Record", c.body != nullptr ? c.body : ""));
        expected.push_back(std::string("call \"Record\" ") + c.seen);
    }
    expected.push_back(kDisconnectLine);
    // Each input line is one packet, so no body may contain a raw newline; the string row writes
    // it as the escape \n.
    ASSERT_TRUE(SendAndSettle({"--lines"}, JoinLines(packets)));
    EXPECT_EQ(Calls(), expected);
}

TEST_F(E2eDispatch, BadInputIsDroppedAndTheNextNotificationStillArrives) {
    // A binary packet is not a notification, whatever it holds.
    ASSERT_TRUE(SendAndSettle({"--binary", Notification("Record", R"("binary")")}));
    // The order matters: the good notification is last, so its arrival shows that the host
    // outlived every packet before it, including the handler that raised an error.
    const Lines packets = {
        "not json",
        "",
        R"({"head":"zindle://notify/Record","body":)",
        R"(["zindle://notify/Record"])",
        R"("zindle://notify/Record")",
        R"({"body":"no head"})",
        R"({"head":5,"body":"head is a number"})",
        R"({"head":["zindle://notify/Record"],"body":"head is an array"})",
        R"({"head":{"h":"zindle://notify/Record"},"body":"head is an object"})",
        R"({"head":"zindle:/notify/Record","body":"wrong prefix"})",
        Notification("Missing", R"("no such handler")"),
        Notification("NotAFunction", R"("not a function")"),
        Notification("Fail", R"("raises")"),
        // After all of them, one good notification.
        Notification("Record", R"("good")"),
    };
    ASSERT_TRUE(SendAndSettle({"--lines"}, JoinLines(packets)));
    // The first disconnect line belongs to the binary sender. Nothing stands before it, which
    // shows that its packet called no handler.
    EXPECT_EQ(Calls(), (Lines{kDisconnectLine, R"(call "Record" "good")", kDisconnectLine}));

    // The handler's error is one line of the host's standard error: where it
    // was raised and the message, then the handler's name and the traceback.
    ASSERT_TRUE(Host().WaitForStderr("deliberate failure [handler Fail] stack traceback: ", kWaitLimit))
        << Host().Describe();
    const std::string line = LineContaining(Host().Err(), "deliberate failure");
    // With position 0, rfind can match only at the start of the line, so this checks that the line
    // begins with the chunk name.
    EXPECT_EQ(line.rfind(ScriptChunkName("recorder.lua") + ":", 0), 0u) << Host().Err();
    EXPECT_NE(line.find(": deliberate failure [handler Fail] stack traceback: | [C]: in function 'error' | " +
                        ScriptChunkName("recorder.lua") + ":"),
              std::string::npos)
        << Host().Err();
}

// Waiting for each peer to settle before starting the next fixes the order of the lines. The last
// peer sends bodies 11 to 14 and still adds one disconnect line, so departures count by peer and
// not by packet.
TEST_F(E2eDispatch, EachDepartedPeerCallsOnDisconnectOnce) {
    Lines expected;
    for (int peer = 1; peer <= 3; ++peer) {
        ASSERT_TRUE(SendAndSettle({"--handler", "Record", "--body", std::to_string(peer)}));
        expected.push_back("call \"Record\" i:" + std::to_string(peer));
        expected.push_back(kDisconnectLine);
    }
    Lines packets;
    for (int line = 1; line <= 4; ++line) {
        packets.push_back(Notification("Record", std::to_string(10 + line)));
        expected.push_back("call \"Record\" i:" + std::to_string(10 + line));
    }
    expected.push_back(kDisconnectLine);
    ASSERT_TRUE(SendAndSettle({"--lines"}, JoinLines(packets)));
    EXPECT_EQ(Calls(), expected);
}

// Comparing the full list catches a lost, repeated or swapped notification. The disconnect line at
// the end also shows that the departure is reported after everything the peer sent.
TEST_F(E2eDispatch, ManyNotificationsArriveAllAndInOrder) {
    constexpr int kCount = 500;
    Lines packets, expected;
    for (int i = 1; i <= kCount; ++i) {
        packets.push_back(Notification("Record", std::to_string(i)));
        expected.push_back("call \"Record\" i:" + std::to_string(i));
    }
    expected.push_back(kDisconnectLine);
    ASSERT_TRUE(SendAndSettle({"--lines"}, JoinLines(packets)));
    EXPECT_EQ(Calls(), expected);
}

TEST_F(E2eDispatch, ReloadingTheModuleReplacesTheHandlerTable) {
    // One peer sends all four, so the same connection sees both tables. OnDisconnect is named
    // beside Fresh because the departures are still expected in the recording after the reload.
    const Lines packets = {
        Notification("Record", R"("before")"),
        Notification("Reload", R"(["Fresh","OnDisconnect"])"),
        Notification("Fresh", R"("after")"),
        // Stored only in the table the reload replaced.
        Notification("Record", R"("old table")"),
    };
    ASSERT_TRUE(SendAndSettle({"--lines"}, JoinLines(packets)));
    // The service keeps running for later peers.
    ASSERT_TRUE(SendAndSettle({"--handler", "Fresh", "--body", R"("next peer")"}));
    // "old table" appears nowhere: Record worked before the reload and finds no handler after it.
    EXPECT_EQ(Calls(), (Lines{R"(call "Record" "before")", "reloaded new table", R"(call "Fresh" "after")",
                              kDisconnectLine, R"(call "Fresh" "next peer")", kDisconnectLine}));
}

// The same path with another sending program, which takes the handler name and the JSON body as
// its two arguments.
TEST_F(E2eDispatch, ExamplePeerDeliversItsNotification) {
    ASSERT_TRUE(RunPeerAndSettle(E2E_EXAMPLE_PEER, {"Record", R"({"from":"c peer","n":[1,2]})"}));
    EXPECT_EQ(Calls(), (Lines{R"(call "Record" {"from"="c peer","n"={1=i:1,2=i:2}})", kDisconnectLine}));
}

}  // namespace
}  // namespace e2e
