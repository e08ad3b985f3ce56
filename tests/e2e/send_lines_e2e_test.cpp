// kesp-send --lines into the real host: a long input arrives whole and in
// order, an interactive line is dispatched before the next is typed, and a
// line above the packet limit stops the sender after the lines before it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "recording_host.h"

namespace e2e {
namespace {

// Long inputs take a while under a sanitizer.
constexpr Duration kLongLimit{120000};

class E2eSendLines : public RecordingHostTest {
protected:
    // kesp-send --lines with standard input read from a file, so that the
    // test can read the host's output while the sender runs.
    std::unique_ptr<Process> SendFile(const std::string& content) {
        std::ofstream(inputPath_, std::ios::binary) << content;
        return std::make_unique<Process>("/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" --lines < \"$1\"",
                                                                             E2E_KESP_SEND, inputPath_});
    }
    ~E2eSendLines() override { std::remove(inputPath_.c_str()); }

private:
    const std::string inputPath_ = ::testing::TempDir() + "send_lines_e2e_input." + std::to_string(getpid());
};

std::string Record(long n) { return "call \"Record\" i:" + std::to_string(n); }

TEST_F(E2eSendLines, ManyLinesReachTheHostOnceAndInOrder) {
    constexpr long kLines = 100000;
    std::string input;
    std::vector<std::string> expected;
    for (long n = 1; n <= kLines; ++n) {
        input += Notification("Record", std::to_string(n)) + (n % 5 == 0 ? "\r\n" : "\n");
        expected.push_back(Record(n));
    }
    expected.push_back(kDisconnectLine);
    auto sender = SendFile(input);
    ASSERT_TRUE(sender->Started()) << sender->StartError();
    ASSERT_TRUE(Host().WaitForLine(kDisconnectLine, kLongLimit)) << Host().Describe();
    const auto status = sender->WaitExit(kWaitLimit);
    ASSERT_TRUE(status && status->exited && status->code == 0) << sender->Describe();
    EXPECT_TRUE(Calls() == expected) << "the host's calls differ from one call per line in order";
}

TEST_F(E2eSendLines, ATypedLineIsDispatchedBeforeTheNextIsTyped) {
    Process sender(E2E_KESP_SEND, {"--lines"}, true);
    ASSERT_TRUE(sender.Started()) << sender.StartError();
    for (long n = 1; n <= 3; ++n) {
        ASSERT_TRUE(sender.Write(Notification("Record", std::to_string(n)) + "\n"));
        ASSERT_TRUE(Host().WaitForLine(Record(n), kWaitLimit)) << Host().Describe();
    }
    sender.CloseStdin();
    const auto status = sender.WaitExit(kWaitLimit);
    ASSERT_TRUE(status && status->exited && status->code == 0) << sender.Describe();
    ASSERT_TRUE(Host().WaitForLine(kDisconnectLine, kWaitLimit)) << Host().Describe();
}

TEST_F(E2eSendLines, ALineAboveTheLimitStopsTheSenderAfterTheLinesBeforeIt) {
    const std::string input = Notification("Record", "1") + "\n" + Notification("Record", "2") + "\r\n" +
                              std::string(16u * 1024 * 1024 + 1, ' ') + "\n" + Notification("Record", "4") + "\n";
    auto sender = SendFile(input);
    ASSERT_TRUE(sender->Started()) << sender->StartError();
    const auto status = sender->WaitExit(kLongLimit);
    ASSERT_TRUE(status && status->exited) << sender->Describe();
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(sender->Err(), "kesp-send: line 3 is above the packet limit of 16777216 bytes\n");
    ASSERT_TRUE(Host().WaitForLine(kDisconnectLine, kWaitLimit)) << Host().Describe();
    EXPECT_EQ(Calls(), (std::vector<std::string>{Record(1), Record(2), kDisconnectLine}));
}

}  // namespace
}  // namespace e2e
