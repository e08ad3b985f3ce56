// kesp-send --check against the real host: for each document, the check
// accepts it exactly when veska-host calls a handler for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recording_host.h"

namespace e2e {
namespace {

std::string Nested(int levels) {
    return std::string(static_cast<size_t>(levels), '[') + "1" + std::string(static_cast<size_t>(levels), ']');
}

// Exit status of kesp-send --check TEXT sent to a channel nobody listens on:
// 3 when the check refuses, 1 when it accepts and connecting then fails.
int CheckStatus(const std::string& text) {
    Process check(E2E_KESP_SEND, {"--check", "--quiet", "--channel", "34", text});
    const auto status = check.WaitExit(kWaitLimit);
    return status && status->exited ? status->code : -1;
}

class E2eSendCheck : public RecordingHostTest {
protected:
    size_t RecordCalls() const {
        const auto calls = Calls();
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const std::string& line) {
            return line.rfind("call \"Record\"", 0) == 0;
        }));
    }
};

TEST_F(E2eSendCheck, CheckAcceptsExactlyWhatTheHostDispatches) {
    const std::vector<std::string> documents = {
        Notification("Record", Nested(30)),  // 32 levels: the object, 30 arrays, the number
        Notification("Record", Nested(31)),  // 33 levels
        Notification("Record", "1") + " and text after it",
        "{\"head\":\"see zindle://notify/Record\"}",
        "{\"head\":\"zindle://notify/\",\"head\":\"zindle://notify/Record\"}",
        "{'head':'zindle://notify/Record',}",
        "{\"head\":\"zindle://notify/\\u0000Record\"}",
        "{\"head\":\"zindle://notify/\"}",
        "{\"head\":\"zindle:/notify/Record\"}",
        "{\"head\":[\"zindle://notify/Record\"]}",
        "[{\"head\":\"zindle://notify/Record\"}]",
        "{\"head\":\"zindle://notify/Record\"",
        "zindle://notify/Record",
    };
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        const int check = CheckStatus(document);
        ASSERT_TRUE(check == 1 || check == 3) << "kesp-send --check ended with " << check;
        const size_t before = RecordCalls();
        ASSERT_TRUE(SendAndSettle({document}));
        const bool dispatched = RecordCalls() > before;
        EXPECT_EQ(check == 1, dispatched) << (dispatched ? "the host dispatched what the check refused"
                                                         : "the check accepted what the host dropped");
    }
}

}  // namespace
}  // namespace e2e
