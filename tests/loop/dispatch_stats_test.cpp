// Each channel event lands in exactly one count of the dispatch statistics:
// real packets through DispatchPacket into a real Lua state.
#include <gtest/gtest.h>

#include <kespIPC.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "lua_fixture.h"
#include "dispatch_stats.h"
#include "notification_dispatch.h"

namespace {

// The counts that changed between two readings, as "name+n" words.
std::string Changes(const DispatchCounts& before, const DispatchCounts& after) {
    // The order of the add calls below fixes the order of the words, so an expected string must
    // follow it: a failing disconnect handler reads "handler_errors+1 disconnects+1", not the
    // reverse. Counts that did not move leave no word, and no change at all gives an empty string.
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
    add("out_of_memory", before.outOfMemory, after.outOfMemory);
    add("bad_head", before.badHead, after.badHead);
    add("no_handler", before.noHandler, after.noHandler);
    return text;
}

// Nested(2) is "[[1]]": the number sits one level deeper than the count of arrays.
std::string Nested(int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

// Both parts are pasted in unescaped, so body must already be JSON text; a string body needs its
// own quotes.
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

    // The packet borrows text's buffer, which is why text is taken by value: it gives a writable
    // pointer that stays valid until the function returns. Reading the counts right before and
    // right after the dispatch makes the result independent of whatever earlier packets counted.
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

// Comparing the whole change string also proves that no other count moved. A failing handler still
// counts as a delivered notification, with handler_errors on top of it.
TEST_F(DispatchStatsTest, EveryPacketCountsUnderOneOutcome) {
    struct Case {
        std::string text;
        uint32_t isText;
        const char* counted;
    };
    // Some rows pin which check wins. A well-formed notification flagged as binary is not_text
    // whatever it holds, and Nested(40) is too_deep although it has no head either. With
    // Nested(31) the arrays take levels 2 to 32 and the 1 lands on level 33, one past the limit. A
    // missing body or words after the document do not stop delivery.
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
        // The text is cut to 80 characters to keep failure messages readable.
        SCOPED_TRACE(c.text.substr(0, 80) + (c.isText ? "" : " (binary)"));
        EXPECT_EQ(CountsOfPacket(c.text, c.isText), c.counted);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESKA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The __has_feature test has its own nested #if because a preprocessor without that macro could
// not parse it on the #elif line.
#define VESKA_SANITIZED 1
#endif
#endif

#ifndef VESKA_SANITIZED
// The process's address space now, in bytes.
size_t AddressSpaceInUse() {
    // The first field of statm is the total program size, counted in pages.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}
#endif

// A child under an address-space limit 48 MiB above what it uses gets a
// 16 MiB packet whose document needs far more: the drop is counted as what
// it is, from the one parse, and the next notification still arrives.
TEST_F(DispatchStatsTest, APacketMemoryCannotHoldCountsAsOutOfMemoryAndTheNextOneArrives) {
#ifdef VESKA_SANITIZED
    GTEST_SKIP() << "the sanitizers' own mappings defeat an address-space limit";
#else
    // Three bytes of text make one empty array, so about 5.6 million array values come out of 16
    // MiB. The closing "[]]" supplies a last element after the final comma, which keeps the
    // document valid JSON.
    std::string body = "[";
    while (body.size() < (size_t{16} << 20)) body += "[],";
    body += "[]]";
    // Both texts exist before the fork, so the child's measurement of its address space already
    // includes them. CountsOfPacket then copies the packet, which takes about 16 of the 48 MiB
    // before parsing starts.
    const std::string packet = Notification("Record", body);
    const std::string next = Notification("Record", "1");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The limit has to apply to a child alone, or the rest of the test process would run under it.
    // The child counts in its own copy of memory, so its result must come back through the pipe.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        const rlimit limit{AddressSpaceInUse() + (size_t{48} << 20), RLIM_INFINITY};
        std::string result = setrlimit(RLIMIT_AS, &limit) == 0 ? CountsOfPacket(packet) : "setrlimit failed";
        result += " / " + CountsOfPacket(next);
        const ssize_t written = write(fds[1], result.data(), result.size());
        // _exit skips the exit handlers and buffered output inherited from the parent, and keeps
        // the child from running on into the remaining tests.
        _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    // The parent's write end must be closed before the read loop: while it is open, read never
    // reports end of file and the loop would hang.
    close(fds[1]);
    std::string result;
    char chunk[256];
    for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;) result.append(chunk, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(result, "out_of_memory+1 / notifications+1");
#endif
}

// SetUp defines no OnDisconnect, so the first dispatch runs without a handler. The second shows
// that an error adds to the disconnect count instead of replacing it.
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

// The bucket of handler_seconds a call landed in (its index), or -1 when none
// changed; -2 when more than one did.
int BucketTaken(const HandlerTimes& before, const HandlerTimes& after) {
    int taken = -1;
    for (size_t i = 0; i < after.buckets.size(); ++i) {
        if (after.buckets[i] == before.buckets[i]) continue;
        if (taken != -1 || after.buckets[i] != before.buckets[i] + 1) return -2;
        taken = static_cast<int>(i);
    }
    return taken;
}

TEST_F(DispatchStatsTest, HandlerCallsAreTimedAndDropsAreNot) {
    Run("function VeskaService.Slow() local t = os.clock() + 0.03 while os.clock() < t do end end "
        "function VeskaService.SlowFail() local t = os.clock() + 0.03 while os.clock() < t do end error('x') end");
    // Above 25 ms: a bucket past that bound; the sum grows by at least that.
    for (const char* name : {"Slow", "SlowFail"}) {
        SCOPED_TRACE(name);
        const HandlerTimes before = ReadHandlerTimes();
        CountsOfPacket(Notification(name, "1"));
        const HandlerTimes after = ReadHandlerTimes();
        const int bucket = BucketTaken(before, after);
        ASSERT_GE(bucket, 0);
        EXPECT_TRUE(bucket == static_cast<int>(kHandlerSecondsBounds.size()) || kHandlerSecondsBounds[bucket] > 0.025)
            << "bucket " << bucket;
        EXPECT_GE(after.sumNanoseconds - before.sumNanoseconds, 25'000'000u);
    }
    const HandlerTimes before = ReadHandlerTimes();
    CountsOfPacket(Notification("Missing", "1"));
    CountsOfPacket("not json");
    EXPECT_EQ(BucketTaken(before, ReadHandlerTimes()), -1);
}

// The packet is well formed and SetUp defined Record, so only the closed state can account for
// no_handler.
TEST_F(DispatchStatsTest, NoLoadedStateCountsAsNoHandler) {
    lua_close(L);
    L = nullptr;
    EXPECT_EQ(CountsOfPacket(Notification("Record", "1")), "no_handler+1");
}

}  // namespace
