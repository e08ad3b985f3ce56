// The debugger output when memory runs out: OutputDebugStringA never throws,
// writes a line of usual length all the same, and counts a longer one that
// finds no memory as dropped. This program replaces the global operator
// new so that every allocation fails while armed.
#include "veska/platform_ext.h"
#include "veska/win32.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

std::atomic<bool> g_failNew{false};

}  // namespace

// The replacement pair allocates with malloc and frees with free; the
// compiler cannot see that they belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (g_failNew.load()) throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

// Standard error into a file for the test's span (a file takes every line
// at once), read back by Finish.
class StderrToFile {
public:
    StderrToFile() {
        char path[] = "/tmp/veska-debug-output-XXXXXX";
        fd_ = mkstemp(path);
        if (fd_ < 0) std::abort();
        unlink(path);
        saved_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
    }
    std::string Finish() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = pread(fd_, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0;)
            text.append(chunk, static_cast<size_t>(n));
        close(fd_);
        return text;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
};

// Runs OutputDebugStringA(text) with every allocation failing; false when
// it threw.
bool WriteWithoutMemory(const std::string& text) {
    g_failNew = true;
    bool threw = false;
    try {
        OutputDebugStringA(text.c_str());
    } catch (...) {
        threw = true;
    }
    g_failNew = false;
    return !threw;
}

// One test: the first call of the process is part of what it checks.
TEST(DebugOutputWithoutMemory, WritesUsualLinesAndCountsALongOneAsDropped) {
    const std::string first = "the first text of the process, longer than a short string";
    const std::string longText(5000, 'x');
    StderrToFile capture;
    EXPECT_TRUE(WriteWithoutMemory(first));
    EXPECT_TRUE(WriteWithoutMemory("a line that ends in its own newline\n"));
    EXPECT_TRUE(WriteWithoutMemory(longText));
    OutputDebugStringA("after");
    EXPECT_EQ(capture.Finish(), first + "\na line that ends in its own newline\n"
                                        "OutputDebugStringA: 1 line dropped, the output was full\nafter\n");
}

}  // namespace
