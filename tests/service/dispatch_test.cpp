#include <gtest/gtest.h>

#include <kespIPC.h>

#include <string>

#include "lua_fixture.h"
#include "notification_dispatch.h"

namespace {

// The prefix may sit anywhere in the head and matches case-sensitively. An empty result means
// either no prefix or nothing after it; callers can't tell the two apart.
TEST(HandlerNameFromHead, TakesEverythingAfterTheFirstPrefix) {
    struct Case {
        const char* head;
        const char* name;
    };
    const Case cases[] = {
        {"zindle://notify/Greet", "Greet"},
        {"zindle://notify/", ""},
        {"", ""},
        {"  x zindle://notify/Mid", "Mid"},
        {"zindle://notify/a/zindle://notify/b", "a/zindle://notify/b"},
        {"zindle://notify/path/with?query=1&x", "path/with?query=1&x"},
        {"Zindle://Notify/Greet", ""},
        {"zindle://notify", ""},
        {"zindle:/notify/Greet", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(HandlerNameFromHead(c.head), c.name);
    }
}

class DispatchTest : public LuaFixture {
protected:
    void SetUp() override {
        // Must come first: setmetatable below needs VeskaService to be a table already. The
        // recorder also answers to an empty name, so a dispatcher that looked one up would show in
        // `calls`. Names starting with '_' stay nil.
        LuaFixture::SetUp();
        // Every handler records its name, its argument count and its argument.
        Run("calls = {} "
            "local function recorder(name) return function(...) "
            "  calls[#calls + 1] = {name = name, n = select('#', ...), arg = ...} end end "
            "setmetatable(VeskaService, {__index = function(t, k) "
            "  if type(k) == 'string' and k:sub(1, 1) ~= '_' then return recorder(k) end end})");
    }

    // `text` is taken by value because the packet points into it and needs a writable buffer that
    // lasts for the call. The stack top must be unchanged afterwards, whether or not a handler
    // ran.
    void Dispatch(std::string text, uint32_t isText = 1) {
        SharePacket packet{};
        packet.isText = isText;
        packet.text = text.data();
        packet.length = static_cast<uint32_t>(text.size());
        const int top = lua_gettop(L);
        DispatchPacket(&packet);
        EXPECT_EQ(lua_gettop(L), top);
    }

    // Works only after the test has defined describe_calls, which also empties `calls`, so each
    // reading covers just the dispatches since the last.
    std::string Calls() { return Eval("describe_calls()"); }
};

TEST_F(DispatchTest, NotificationsCallTheNamedHandlerWithTheBody) {
    // Numbers show their Lua subtype, so 1 and 1.0 differ. Keys are sorted by their text because
    // pairs has no fixed order.
    Run("function describe(v) "
        "  if type(v) ~= 'table' then return (math.type(v) or type(v)) .. ':' .. tostring(v) end "
        "  local keys = {} for k in pairs(v) do keys[#keys + 1] = k end "
        "  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end) "
        "  local out = {} for _, k in ipairs(keys) do out[#out + 1] = type(k) .. ' ' .. tostring(k) .. '=' .. describe(v[k]) end "
        "  return '{' .. table.concat(out, ',') .. '}' end "
        "function describe_calls() local out = {} "
        "  for i, c in ipairs(calls) do out[i] = c.name .. '/' .. c.n .. '/' .. describe(c.arg) end "
        "  calls = {} return table.concat(out, ' ; ') end");
    struct Case {
        std::string packet;
        const char* calls;
    };
    // A missing, null or empty body still passes one argument, nil. A null inside an array leaves
    // a hole: in the six-element body index 5 is absent and 7 stays at index 6. 1766400000000, too
    // big for 32 bits, arrives as a float.
    const Case cases[] = {
        {R"({"head": "zindle://notify/Greet", "body": {"name": "Ada"}})", "Greet/1/{string name=string:Ada}"},
        {R"({"head": "zindle://notify/Greet"})", "Greet/1/nil:nil"},
        {R"({"head": "zindle://notify/Greet", "body": null})", "Greet/1/nil:nil"},
        {R"({"head": "zindle://notify/Greet", "body": {}})", "Greet/1/nil:nil"},
        {R"({"head": "zindle://notify/Greet", "body": []})", "Greet/1/nil:nil"},
        {R"({"head": "zindle://notify/N", "body": [1, 2.5, "x", true, null, 7]})",
         "N/1/{number 1=integer:1,number 2=float:2.5,number 3=string:x,number 4=boolean:true,number 6=integer:7}"},
        {R"({"head": "zindle://notify/N", "body": 1766400000000})", "N/1/float:1766400000000.0"},
        {R"({"head": "zindle://notify/N", "body": -12})", "N/1/integer:-12"},
        {R"({"head": "zindle://notify/N", "body": "text"})", "N/1/string:text"},
        {R"({"head": "zindle://notify/N", "body": false})", "N/1/boolean:false"},
        {R"({"body": 1, "head": "x zindle://notify/a/b?c=1", "other": 2})", "a/b?c=1/1/integer:1"},
        // No handler name: nothing is called.
        {R"({"head": "zindle://notify/"})", ""},
        {R"({"head": "ZINDLE://NOTIFY/Greet"})", ""},
        {R"({"head": null})", ""},
        {R"({"head": true})", ""},
        {R"({"head": 5})", ""},
        {R"({"body": 1})", ""},
        {R"(["zindle://notify/Greet"])", ""},
        {R"("zindle://notify/Greet")", ""},
        {"not json at all", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packet);
        Dispatch(c.packet);
        EXPECT_EQ(Calls(), c.calls);
    }
    // A binary packet is never parsed.
    Dispatch(R"({"head": "zindle://notify/Greet"})", 0);
    EXPECT_EQ(Calls(), "");
    // Covers all the packets above: malformed ones are dropped without a report.
    EXPECT_TRUE(output.empty());
}

TEST_F(DispatchTest, DisconnectCallsOnDisconnectWithOneNil) {
    DisconnectRecord record{};
    DispatchDisconnect(&record);
    EXPECT_EQ(Eval("#calls .. ' ' .. calls[1].name .. ' ' .. calls[1].n .. ' ' .. tostring(calls[1].arg)"),
              "1 OnDisconnect 1 nil");
    // A plain table has no OnDisconnect, so the second disconnect calls nothing and the count
    // stays at 1.
    Run("VeskaService = {}");
    DispatchDisconnect(&record);
    EXPECT_EQ(Eval("#calls"), "1");
}

TEST_F(DispatchTest, AHandlerErrorIsReportedAndTheNextNotificationWorks) {
    Run("VeskaService = {Bad = function() error('bad handler', 0) end, "
        "Good = function(b) calls[#calls + 1] = b end}");
    Dispatch(R"({"head": "zindle://notify/Bad"})");
    Dispatch(R"({"head": "zindle://notify/Good", "body": 3})");
    ASSERT_EQ(output.size(), 1u);
    // Level 0 in error() adds no position, so the message starts the report. Only the beginning is
    // compared; the traceback's line break appears as " | ".
    EXPECT_EQ(output[0].rfind("bad handler [handler Bad] stack traceback: | [C]: in function 'error'", 0), 0u)
        << output[0];
    EXPECT_EQ(Eval("calls[1]"), "3");
}

}  // namespace
