// The debugger output: its standard-error line form and the test sink.
#include "veska/platform_ext.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// C linkage, to match the definition in a C source file.
extern "C" int veska_c_header_roundtrip(void);

namespace {

// Redirects standard error into a pipe that a reader thread drains, so that
// writers never block on a full pipe.
class StderrCapture {
public:
    StderrCapture() {
        if (pipe(fds_) != 0) std::abort();
        saved_ = dup(STDERR_FILENO);
        dup2(fds_[1], STDERR_FILENO);
        // Standard error is now the pipe's write end. If this second descriptor stayed open, the
        // reader would never see end of file and Finish would hang in join.
        close(fds_[1]);
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
        });
    }
    // Restores standard error and returns everything written meanwhile.
    std::string Finish() {
        // Replacing standard error closes the last write end, which ends the reader's loop. This
        // has to precede the join, and text_ is read only after the join, so it needs no lock.
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        reader_.join();
        close(fds_[0]);
        return text_;
    }

private:
    int fds_[2]{};
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

struct Collected {
    std::mutex mu;
    std::vector<std::string> texts;
};

// A sink whose context is the Collected to fill. The text is copied into a string, so the list
// does not depend on the pointer after the call.
void Collect(const char* text, void* context) {
    auto* c = static_cast<Collected*>(context);
    std::lock_guard<std::mutex> lock(c->mu);
    c->texts.emplace_back(text);
}

TEST(DebugOutputTest, DefaultWritesOneLinePerTextToStandardError) {
    StderrCapture capture;
    OutputDebugStringA("first");
    OutputDebugStringA("second\n");
    OutputDebugStringA(nullptr);
    OutputDebugStringA("");
    OutputDebugStringA("CallLuaHandler, no Lua stack space.");
    // Five calls give four lines: the null pointer writes nothing, the empty text writes an empty
    // line, and "second\n" gets no second newline.
    EXPECT_EQ(capture.Finish(), "first\nsecond\n\nCallLuaHandler, no Lua stack space.\n");
}

TEST(DebugOutputTest, LinesFromConcurrentWritersStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    StderrCapture capture;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                OutputDebugStringA(("writer " + std::to_string(t) + " line " + std::to_string(i)).c_str());
        });
    }
    for (auto& w : writers) w.join();
    std::istringstream lines(capture.Finish());
    // next[t] is the line number due from writer t. Mixed lines fail the parse or the order check,
    // and a lost line shows up as a gap.
    std::vector<int> next(kThreads, 0);
    std::string line;
    while (std::getline(lines, line)) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(i, next[t]) << line;
        ++next[t];
    }
    // Catches lines missing at the end of a writer's run, where no later line would reveal the
    // gap.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "writer " << t;
}

// Standard error on a pipe that nobody reads for a while.
class StalledStderr {
public:
    // Like StderrCapture but without a reader thread, so the pipe fills up until Drain is called.
    StalledStderr() {
        if (pipe(fds_) != 0) std::abort();
        saved_ = dup(STDERR_FILENO);
        dup2(fds_[1], STDERR_FILENO);
        close(fds_[1]);
    }
    ~StalledStderr() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fds_[0]);
    }
    // Everything the pipe holds now.
    std::string Drain() {
        std::string text;
        char buf[65536];
        pollfd p{fds_[0], POLLIN, 0};
        // The zero timeout ends the loop once the pipe is empty. A bare read would block there,
        // because standard error keeps the write end open.
        while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
            const ssize_t n = read(fds_[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }

private:
    int fds_[2]{};
    int saved_ = -1;
};

// Counts matches that do not overlap, so "aa" occurs twice in "aaaa". part must not be empty, or
// the search would never advance.
size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST(DebugOutputTest, AFullOutputDropsWholeLinesAndCountsThemOnceThereIsRoom) {
    constexpr int kLines = 2000;  // about three times what the pipe holds
    StalledStderr stderrPipe;
    // With its newline each line takes 100 bytes, so the 2000 lines come to 200,000 bytes.
    const std::string text(99, 'e');
    for (int i = 0; i < kLines; ++i) OutputDebugStringA(text.c_str());  // none of them waits
    std::string out = stderrPipe.Drain();
    const size_t kept = CountOf(out, text + "\n");
    EXPECT_EQ(CountOf(out, "\n"), kept) << "only whole lines";
    ASSERT_LT(kept, static_cast<size_t>(kLines));

    // The drain made room, so this call first reports the loss and then writes its own text. Had
    // 655 lines been kept, the notice would say 1345.
    OutputDebugStringA("after");
    out = stderrPipe.Drain();
    EXPECT_EQ(out, "OutputDebugStringA: " + std::to_string(kLines - kept) +
                       " lines dropped, the output was full\nafter\n");

    // A line longer than the pipe: what fits goes out, the rest follows at
    // the next call, before anything else; a text that finds the tail still
    // waiting is dropped.
    const std::string longLine(200000, 'L');
    OutputDebugStringA(longLine.c_str());
    OutputDebugStringA("dropped");
    std::string whole = stderrPipe.Drain();
    // Each round's call pushes out more of the waiting tail. If the pipe passes on 65,536 bytes at
    // a time, three rounds follow the first drain.
    while (whole.size() < longLine.size()) {
        OutputDebugStringA("next");
        whole += stderrPipe.Drain();
    }
    EXPECT_EQ(whole.substr(0, longLine.size() + 1), longLine + "\n");
    // The newlines on both sides keep the word "dropped" in a loss notice from matching.
    EXPECT_EQ(whole.find("\ndropped\n"), std::string::npos);
}

TEST(DebugOutputTest, SinkGetsTextsUnchangedUntilReset) {
    Collected c;
    VeskaSetDebugOutputSink(&Collect, &c);
    OutputDebugStringA("handler failed: boom");
    OutputDebugStringA("ends with newline\n");
    OutputDebugStringA(nullptr);
    OutputDebugStringA("");
    // The sink holds a pointer to c, so it is removed before c goes out of scope.
    VeskaSetDebugOutputSink(nullptr, nullptr);
    StderrCapture capture;
    OutputDebugStringA("back to stderr");
    EXPECT_EQ(capture.Finish(), "back to stderr\n");
    const std::vector<std::string> expected{"handler failed: boom", "ends with newline\n", ""};
    EXPECT_EQ(c.texts, expected);
}

struct Guarded {
    std::atomic<bool> retired{false};
};
std::atomic<int> g_lateCalls{0};

void CheckNotRetired(const char*, void* context) {
    // A late call is counted here and checked at the end, since it happens on a writer's thread.
    if (static_cast<Guarded*>(context)->retired.load()) ++g_lateCalls;
}

TEST(DebugOutputTest, SwappingSinksWhileOthersWriteNeverCallsARetiredSink) {
    StderrCapture capture;  // writes that find no sink go to the default
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&stop] {
            while (!stop.load()) OutputDebugStringA("x");
        });
    // Each replacement retires the sink it replaces; every third round the
    // default comes back in between.
    std::vector<std::unique_ptr<Guarded>> sinks;
    // The sink now installed, or null while the default is in place and there is nothing to
    // retire.
    Guarded* current = nullptr;
    for (int i = 0; i < 300; ++i) {
        sinks.push_back(std::make_unique<Guarded>());
        Guarded* next = sinks.back().get();
        VeskaSetDebugOutputSink(&CheckNotRetired, next);
        // The flag goes up only after the swap has returned. The test thus demands that by then no
        // call into the old sink is still running and none starts later.
        if (current != nullptr) current->retired = true;
        current = next;
        if (i % 3 == 0) {
            VeskaSetDebugOutputSink(nullptr, nullptr);
            current->retired = true;
            current = nullptr;
        }
    }
    // The last round is 299, which is not a multiple of 3, so its sink is still installed. The
    // sinks vector keeps every Guarded alive until the writers are joined, so even a late call
    // would read a live object.
    VeskaSetDebugOutputSink(nullptr, nullptr);
    stop = true;
    for (auto& w : writers) w.join();
    // The text is not needed, but the call is: it joins the reader, and destroying a std::thread
    // that is still joinable terminates the program.
    capture.Finish();
    EXPECT_EQ(g_lateCalls.load(), 0);
}

TEST(DebugOutputTest, HeaderIsUsableFromC) { EXPECT_EQ(veska_c_header_roundtrip(), 0); }

}  // namespace
