// kesp-send --lines into the real host: a long input arrives whole and in
// order, an interactive line is dispatched before the next is typed, a line
// above the packet limit stops the sender after the lines before it, and
// with --ack a host that stops or dies mid-stream leaves the sender naming
// every line that may not have been handled.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "recording_host.h"
#include "scoped_ipc_dir.h"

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

// The range "lines A to B" (or "line A") in text where `pattern`, with
// RANGE in place of the range, first matches.
std::optional<std::pair<long, long>> RangeIn(const std::string& text, const std::string& pattern) {
    const size_t at = pattern.find("RANGE");
    const std::regex range(pattern.substr(0, at) + "lines? ([0-9]+)(?: to ([0-9]+))?" + pattern.substr(at + 5));
    std::smatch match;
    if (!std::regex_search(text, match, range)) return std::nullopt;
    const long first = std::stol(match[1]);
    return std::make_pair(first, match[2].matched ? std::stol(match[2]) : first);
}

// The highest N of the host's "note N" lines so far.
long LastNote(const Process& host) {
    long last = 0;
    for (const std::string& line : host.Lines())
        if (line.rfind("note ", 0) == 0) last = std::max(last, std::stol(line.substr(5)));
    return last;
}

// The end of the last "sent line(s) ... N to channel" line of kesp-send -v.
long LastVerboseSent(const std::string& err) {
    long last = 0;
    const std::regex sent("sent lines? (?:[0-9]+ to )?([0-9]+) to channel");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), sent); it != std::sregex_iterator(); ++it)
        last = std::stol((*it)[1]);
    return last;
}

// kesp-send --lines --ack streams numbered notes into a host that does some
// work per note; once the host has handled 500, it is stopped (SIGSTOP) or
// killed. Whatever the sender was doing then (waiting for acknowledgements
// with up to 4096 lines ahead, or blocked in a send because the host's
// queue took 32 MiB of large lines), its message must name every line it
// sent and did not see acknowledged: from at most the first one the host
// had not handled to at least the last one the host got.
TEST(E2eSendLinesAck, AStoppedOrKilledHostLeavesNoSentLineUnnamed) {
    struct Case {
        const char* what;
        size_t padBytes;  // the size of a string each note carries
        long lines;
        int signal;
        int code;
        std::string pattern;  // where the message names the lines not acknowledged (RangeIn)
    };
    const Case cases[] = {
        {"stopped while the sender waits for acknowledgements", 0, 20000, SIGSTOP, 4,
         "the host did not say it handled RANGE"},
        {"stopped while a send blocks", 12000, 4000, SIGSTOP, 4, "the host did not say it handled RANGE"},
        {"killed", 0, 20000, SIGKILL, 1, "RANGE, the last one sent, (was|were) not acknowledged"},
    };
    const std::string inputPath = ::testing::TempDir() + "send_lines_ack_input." + std::to_string(getpid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedIpcDir ipcDir;
        Process host(E2E_VESKA_HOST, {ScriptPath("numbered.lua"), "200"});
        ASSERT_TRUE(host.WaitForLine("ready", kStartLimit)) << host.Describe();
        {
            std::ofstream input(inputPath, std::ios::binary);
            const std::string pad = c.padBytes ? ",\"pad\":\"" + std::string(c.padBytes, 'x') + "\"" : "";
            for (long n = 1; n <= c.lines; ++n)
                input << Notification("Note", "{\"n\":" + std::to_string(n) + pad + "}") << "\n";
        }
        // kesp-send reads its input from the file; -v says how far each send went.
        std::vector<std::string> args = {"-c", "f=$1; shift; exec \"$0\" \"$@\" < \"$f\"", E2E_KESP_SEND, inputPath,
                                         "--lines", "--ack", "-v"};
        if (c.signal == SIGSTOP) args.insert(args.end(), {"--timeout", "1"});
        Process sender("/bin/sh", args);
        ASSERT_TRUE(sender.Started()) << sender.StartError();
        ASSERT_TRUE(host.WaitForLine("note 500", kLongLimit)) << host.Describe() << sender.Describe();
        ASSERT_TRUE(host.Signal(c.signal));
        const auto status = sender.WaitExit(kLongLimit);
        // What the host had handled when it stopped: its output up to then.
        long handledBefore = 0;
        if (c.signal == SIGKILL) {
            ASSERT_TRUE(host.WaitExit(kWaitLimit)) << host.Describe();
            handledBefore = LastNote(host);
        } else {
            for (long seen = -1; seen != handledBefore;) {
                seen = handledBefore;
                host.ReadOutput(Duration(100));
                handledBefore = LastNote(host);
            }
            host.Signal(SIGCONT);
        }
        ASSERT_TRUE(status && status->exited) << sender.Describe();
        EXPECT_EQ(status->code, c.code) << sender.Err();
        const auto unacked = RangeIn(sender.Err(), c.pattern);
        ASSERT_TRUE(unacked) << sender.Err();
        std::printf("%s: handled %ld before, told %ld to %ld were not acknowledged\n", c.what, handledBefore,
                    unacked->first, unacked->second);
        // Only lines the host had handled may be left out before the range.
        EXPECT_GE(unacked->first, 1);
        EXPECT_LE(unacked->first, handledBefore + 1) << sender.Err();
        EXPECT_GE(unacked->second, LastVerboseSent(sender.Err())) << sender.Err();
        if (c.signal == SIGSTOP) {
            // The host, going on, handles every line that reached it, once and
            // in order: the range must reach the last of them.
            ASSERT_TRUE(host.WaitForLine("disconnect", kLongLimit)) << host.Describe();
            const long handled = LastNote(host);
            EXPECT_EQ(std::count_if(host.Lines().begin(), host.Lines().end(),
                                    [](const std::string& l) { return l.rfind("note ", 0) == 0; }),
                      handled);
            EXPECT_GE(unacked->second, handled) << sender.Err();
            // Waiting for acknowledgements, every line sent went out whole:
            // the range ends exactly at the last line the host got.
            if (c.padBytes == 0) {
                EXPECT_EQ(unacked->second, handled) << sender.Err();
            }
            ASSERT_TRUE(host.Signal(SIGTERM));
            const auto hostStatus = host.WaitExit(kWaitLimit);
            EXPECT_TRUE(hostStatus && hostStatus->exited && hostStatus->code == 0) << host.Describe();
        }
        for (const std::string& line : host.Lines()) EXPECT_NE(line.rfind("gap ", 0), 0u) << line;
        // Lines taken from the input and not sent come right after the range.
        std::smatch unsent;
        if (std::regex_search(sender.Err(), unsent, std::regex("lines? ([0-9]+)[^\n]* read and not sent"))) {
            EXPECT_EQ(std::stol(unsent[1]), unacked->second + 1) << sender.Err();
        }
    }
    std::remove(inputPath.c_str());
}

}  // namespace
}  // namespace e2e
