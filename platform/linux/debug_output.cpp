// Debugger output: OutputDebugStringA goes to the installed sink, or to
// standard error one line per text.
#include "veska/platform_ext.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

// Allocated once and left alive, so text written during static destruction still finds a mutex. It
// is recursive because the sink runs with it held and may itself call OutputDebugStringA.
std::recursive_mutex& DebugMutex() {
    static auto* mu = new std::recursive_mutex;
    return *mu;
}
VeskaDebugSink g_debugSink = nullptr;  // guarded by DebugMutex()
void* g_debugContext = nullptr;

// One write may accept only part of the data, so the loop advances by n. EINTR retries; another
// error drops the rest silently.
void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

extern "C" {

void WINAPI OutputDebugStringA(LPCSTR text) {
    if (text == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(DebugMutex());
    if (g_debugSink != nullptr) {
        g_debugSink(text, g_debugContext);
        return;
    }
    const size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\n') {
        WriteAll(STDERR_FILENO, text, length);
    } else {
        // The newline joins a copy so that text and line end leave in one buffer: "abc" goes out
        // as 4 bytes, "" as a lone newline.
        std::string line(text, length);
        line.push_back('\n');
        WriteAll(STDERR_FILENO, line.data(), line.size());
    }
}

// Sink and context change under one lock, so a call cannot pair a new sink with the old context. A
// null sink restores standard error.
void VeskaSetDebugOutputSink(VeskaDebugSink sink, void* context) {
    std::lock_guard<std::recursive_mutex> lock(DebugMutex());
    g_debugSink = sink;
    g_debugContext = context;
}

}  // extern "C"
