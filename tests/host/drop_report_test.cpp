// The --verbose lines for dropped notifications: one per packet with its
// cause, at most ten a second, the rest summed up once the second is over.
#include "drop_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using Counts = DropReport::Counts;

const DropReport::Clock::time_point kStart{std::chrono::seconds(1000)};

std::string Line(const char* description, const char* key) {
    return std::string("veska-host: dropped a notification: ") + description + " (" + key + ")";
}

TEST(DropReport, OneLinePerDroppedPacketWithItsCause) {
    DropReport report;
    EXPECT_EQ(report.Update(Counts{1, 2, 0, 0, 1, 1}, kStart),
              (std::vector<std::string>{Line("not text (a binary packet)", "not_text"), Line("not JSON", "not_json"),
                                        Line("not JSON", "not_json"),
                                        Line("no handler name in its head", "bad_head"),
                                        Line("no handler function of that name", "no_handler")}));
    // Only what was added since the last call.
    EXPECT_TRUE(report.Update(Counts{1, 2, 0, 0, 1, 1}, kStart + milliseconds(1)).empty());
    EXPECT_EQ(report.Update(Counts{1, 2, 1, 0, 1, 1}, kStart + milliseconds(2)),
              std::vector<std::string>{Line("JSON nested deeper than 32 levels", "too_deep")});
    EXPECT_EQ(report.MillisecondsUntilSummary(kStart + milliseconds(2)), -1);
    // Counts that went down (a module loaded afresh) count from zero.
    EXPECT_EQ(report.Update(Counts{0, 1, 1, 0, 1, 1}, kStart + milliseconds(3)),
              std::vector<std::string>{Line("not JSON", "not_json")});
}

// Drops whose senders the module logged name them, and a missing handler by
// its name; with fewer senders than drops (the log holds only the newest),
// the newest drops get them.
TEST(DropReport, TheSendersPidAndTheMissingHandlerWhereTheModuleLoggedThem) {
    DropReport report;
    DropSenders senders;
    senders[kNotJson] = {{41, ""}, {42, ""}};
    senders[kNoHandler] = {{43, "Absent"}, {44, ""}};
    EXPECT_EQ(report.Update(Counts{0, 2, 0, 0, 0, 3}, kStart, senders),
              (std::vector<std::string>{"veska-host: dropped a notification from pid 41: not JSON (not_json)",
                                        "veska-host: dropped a notification from pid 42: not JSON (not_json)",
                                        Line("no handler function of that name", "no_handler"),
                                        "veska-host: dropped a notification from pid 43: no handler function "
                                        "VeskaService.Absent in the script (no_handler)",
                                        "veska-host: dropped a notification from pid 44: no handler function of "
                                        "that name (no_handler)"}));
}

TEST(DropReport, AtMostTenLinesASecondThenOneSummaryLine) {
    DropReport report;
    // 8 now, 7 more half a second later: 10 lines in that second, 5 held back.
    EXPECT_EQ(report.Update(Counts{0, 8, 0, 0, 0, 0}, kStart).size(), 8u);
    const std::vector<std::string> later = report.Update(Counts{0, 10, 0, 0, 0, 5}, kStart + milliseconds(500));
    EXPECT_EQ(later, (std::vector<std::string>{Line("not JSON", "not_json"), Line("not JSON", "not_json")}));
    EXPECT_TRUE(report.Update(Counts{0, 12, 0, 0, 0, 5}, kStart + milliseconds(600)).empty());
    EXPECT_EQ(report.MillisecondsUntilSummary(kStart + milliseconds(600)), 400);

    // The summary once the second that began with the first line is over.
    EXPECT_TRUE(report.Update(Counts{0, 12, 0, 0, 0, 5}, kStart + milliseconds(999)).empty());
    EXPECT_EQ(report.Update(Counts{0, 12, 0, 0, 0, 5}, kStart + milliseconds(1000)),
              std::vector<std::string>{"veska-host: ... 7 more dropped (not_json 2, no_handler 5)"});
    EXPECT_EQ(report.MillisecondsUntilSummary(kStart + milliseconds(1000)), -1);

    // A new second: lines again, and a flood of a million makes ten lines.
    const std::vector<std::string> flood = report.Update(Counts{0, 12, 1000000, 0, 0, 5}, kStart + milliseconds(3000));
    ASSERT_EQ(flood.size(), 10u);
    EXPECT_EQ(flood.front(), Line("JSON nested deeper than 32 levels", "too_deep"));
    EXPECT_EQ(report.Update(Counts{0, 12, 1000000, 0, 0, 5}, kStart + milliseconds(4000)),
              std::vector<std::string>{"veska-host: ... 999990 more dropped (too_deep 999990)"});
    // A second without suppressed packets ends without a summary.
    EXPECT_EQ(report.Update(Counts{0, 13, 1000000, 0, 0, 5}, kStart + milliseconds(5000)).size(), 1u);
    EXPECT_EQ(report.MillisecondsUntilSummary(kStart + milliseconds(5000)), -1);
    EXPECT_TRUE(report.Update(Counts{0, 13, 1000000, 0, 0, 5}, kStart + milliseconds(6000)).empty());
}

}  // namespace
