// Each channel event lands in exactly one count of the dispatch statistics:
// real packets through DispatchPacket into a real Lua state.
#include <gtest/gtest.h>

#include <kespIPC.h>

#include <string>

#include "lua_fixture.h"
#include "dispatch_stats.h"
#include "notification_dispatch.h"

namespace {

// The counts that changed between two readings, as "name+n" words.
std::string Changes(const DispatchCounts& before, const DispatchCounts& after) {
    std::string text;
    auto add = [&](const char* name, uint64_t from, uint64_t to) {
        if (to != from) text += (text.empty() ? "" : " ") + std::string(name) + "+" + std::to_string(to - from);
    };
    add("notifications", before.notifications, after.notifications);
    add("handler_errors", before.handlerErrors, after.handlerErrors);
    add("disconnects", before.disconnects, after.disconnects);
    add("not_text", before.notText, after.notText);
    add("not_json", before.notJson, after.notJson);
    add("too_deep", before.tooDeep, after.tooDeep);
    add("bad_head", before.badHead, after.badHead);
    add("no_handler", before.noHandler, after.noHandler);
    return text;
}

std::string Nested(int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

std::string Notification(const std::string& name, const std::string& body) {
    return "{\"head\":\"zindle://notify/" + name + "\",\"body\":" + body + "}";
}

class DispatchStatsTest : public LuaFixture {
protected:
    void SetUp() override {
        LuaFixture::SetUp();
        Run("function VeskaService.Record() end "
            "function VeskaService.Fail() error('deliberate') end "
            "VeskaService.NotAFunction = 42");
    }

    std::string CountsOfPacket(std::string text, uint32_t isText = 1) {
        SharePacket packet{};
        packet.isText = isText;
        packet.text = text.data();
        packet.length = static_cast<uint32_t>(text.size());
        const DispatchCounts before = ReadDispatchCounts();
        DispatchPacket(&packet);
        return Changes(before, ReadDispatchCounts());
    }
};

TEST_F(DispatchStatsTest, EveryPacketCountsUnderOneOutcome) {
    struct Case {
        std::string text;
        uint32_t isText;
        const char* counted;
    };
    const Case cases[] = {
        {Notification("Record", "1"), 1, "notifications+1"},
        {R"({"head":"zindle://notify/Record"})", 1, "notifications+1"},
        {Notification("Record", "1") + " trailing words", 1, "notifications+1"},
        // The document is level 1, the body level 2: the 1 inside 30 arrays
        // is level 32, the deepest the reader takes.
        {Notification("Record", Nested(30)), 1, "notifications+1"},
        {Notification("Fail", "1"), 1, "notifications+1 handler_errors+1"},
        {Notification("Record", "1"), 0, "not_text+1"},
        {"", 1, "not_json+1"},
        {"   ", 1, "not_json+1"},
        {"not json", 1, "not_json+1"},
        {R"({"head":"zindle://notify/Record","body":)", 1, "not_json+1"},
        {R"({"head":})", 1, "not_json+1"},
        {Notification("Record", Nested(31)), 1, "too_deep+1"},
        {Nested(40), 1, "too_deep+1"},
        {"null", 1, "bad_head+1"},
        {"{}", 1, "bad_head+1"},
        {"[]", 1, "bad_head+1"},
        {"42", 1, "bad_head+1"},
        {R"("zindle://notify/Record")", 1, "bad_head+1"},
        {R"(["zindle://notify/Record"])", 1, "bad_head+1"},
        {R"({"body":1})", 1, "bad_head+1"},
        {R"({"head":5,"body":1})", 1, "bad_head+1"},
        {R"({"head":null,"body":1})", 1, "bad_head+1"},
        {R"({"head":"zindle://notify/","body":1})", 1, "bad_head+1"},
        {R"({"head":"ZINDLE://NOTIFY/Record","body":1})", 1, "bad_head+1"},
        {Notification("Missing", "1"), 1, "no_handler+1"},
        {Notification("NotAFunction", "1"), 1, "no_handler+1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80) + (c.isText ? "" : " (binary)"));
        EXPECT_EQ(CountsOfPacket(c.text, c.isText), c.counted);
    }
}

TEST_F(DispatchStatsTest, DisconnectsCountWithOrWithoutAHandlerAndItsErrorsToo) {
    DisconnectRecord record{};
    DispatchCounts before = ReadDispatchCounts();
    DispatchDisconnect(&record);
    EXPECT_EQ(Changes(before, ReadDispatchCounts()), "disconnects+1");

    Run("function VeskaService.OnDisconnect() error('deliberate') end");
    before = ReadDispatchCounts();
    DispatchDisconnect(&record);
    EXPECT_EQ(Changes(before, ReadDispatchCounts()), "handler_errors+1 disconnects+1");
}

TEST_F(DispatchStatsTest, NoLoadedStateCountsAsNoHandler) {
    lua_close(L);
    L = nullptr;
    EXPECT_EQ(CountsOfPacket(Notification("Record", "1")), "no_handler+1");
}

}  // namespace
