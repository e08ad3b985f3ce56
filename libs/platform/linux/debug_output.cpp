// Debugger output: OutputDebugStringA goes to the installed sink, or to
// standard error one line per text.
//
// Standard error is written without ever blocking the caller, as the real
// OutputDebugStringA never blocks a program: a pipe or terminal is written
// through a non-blocking descriptor of its own, opened anew from
// /proc/self/fd/2 for the one call (so the flags of the descriptor that the
// process shares with others stay untouched), a socket with MSG_DONTWAIT,
// and a file or anything else directly (a write there does not wait).
// Invariants, all under the one mutex:
//  * only whole lines reach the output: a line that does not fit at all is
//    dropped and counted; the unwritten tail of a line that fitted in part
//    is kept and goes out first at the next call;
//  * the first text that finds room again after drops is preceded by one
//    line that tells how many were dropped;
//  * nothing here throws: the mutex and the output live in static storage,
//    a line of up to kLineBuffer bytes is built in a buffer of the output's
//    own, and a longer line or a kept tail that finds no memory counts as a
//    dropped line. The texts that say memory ran out must still go out.
#include "veska/platform_ext.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

// The one object of type T, built in static storage at its first use (no
// allocation that could fail) and never destroyed, so that it outlives the
// static destructors of the program and its other modules.
template <typename T>
T& Immortal() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = new (storage) T;
    return *object;
}

std::recursive_mutex& DebugMutex() { return Immortal<std::recursive_mutex>(); }
VeskaDebugSink g_debugSink = nullptr;  // guarded by DebugMutex()
void* g_debugContext = nullptr;

// Writes to standard error without blocking. The way is chosen anew at each
// call from what descriptor 2 is then, and nothing is kept open in between,
// so a host that redirects or closes its standard error is never held up.
class StderrWriter {
public:
    StderrWriter() {
        struct stat target {};
        if (fstat(STDERR_FILENO, &target) != 0) {
            mode_ = Mode::None;
        } else if (S_ISSOCK(target.st_mode)) {
            mode_ = Mode::Socket;
        } else if (S_ISFIFO(target.st_mode) || S_ISCHR(target.st_mode)) {
            private_ = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            // Without /proc (or with no reader on a pipe) the output is only
            // written while poll reports room.
            mode_ = private_ >= 0 ? Mode::Private : Mode::Polled;
        }
    }
    ~StderrWriter() {
        if (private_ >= 0) close(private_);
    }
    StderrWriter(const StderrWriter&) = delete;
    StderrWriter& operator=(const StderrWriter&) = delete;

    // Writes as much of data as fits now; returns the count written.
    size_t WriteSome(const char* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = WriteOnce(data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        return done;
    }

private:
    enum class Mode { None, Direct, Private, Socket, Polled };

    ssize_t WriteOnce(const char* data, size_t size) {
        switch (mode_) {
        case Mode::None:
            return -1;
        case Mode::Socket:
            return send(STDERR_FILENO, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        case Mode::Private:
            return write(private_, data, size);
        case Mode::Polled: {
            // Room for PIPE_BUF bytes at least is what poll promises.
            pollfd p{STDERR_FILENO, POLLOUT, 0};
            if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return 0;
            return write(STDERR_FILENO, data, size < PIPE_BUF ? size : PIPE_BUF);
        }
        case Mode::Direct:
            break;
        }
        // A file or the like: a write there does not wait for a reader.
        return write(STDERR_FILENO, data, size);
    }

    Mode mode_ = Mode::Direct;
    int private_ = -1;
};

// The line form of the default output, with the drop accounting above.
class StderrLines {
public:
    void Write(const char* text, size_t length) {
        StderrWriter writer;
        if (!FlushPending(writer)) {
            ++dropped_;
            return;
        }
        char notice[96];
        size_t noticeLength = 0;
        if (dropped_ > 0) {
            const int n = std::snprintf(notice, sizeof notice, "OutputDebugStringA: %llu %s dropped, the output was full\n",
                                        dropped_, dropped_ == 1 ? "line" : "lines");
            noticeLength = n > 0 ? static_cast<size_t>(n) : 0;
        }
        const bool addNewline = length == 0 || text[length - 1] != '\n';
        const size_t size = noticeLength + length + (addNewline ? 1 : 0);
        std::string longLine;
        char* line = buffer_;
        if (size > sizeof buffer_) {
            try {
                longLine.resize(size);
            } catch (const std::bad_alloc&) {
                ++dropped_;
                return;
            }
            line = longLine.data();
        }
        std::memcpy(line, notice, noticeLength);
        std::memcpy(line + noticeLength, text, length);
        if (addNewline) line[size - 1] = '\n';
        const size_t written = writer.WriteSome(line, size);
        if (written == 0) {
            ++dropped_;
            return;
        }
        dropped_ = 0;
        try {
            pending_.assign(line + written, size - written);
        } catch (const std::bad_alloc&) {
            // The line stays cut short: counted with the drops.
            pending_.clear();
            ++dropped_;
        }
    }

private:
    static constexpr size_t kLineBuffer = 4096;

    // Writes the tail of a line cut short earlier; true once nothing is left.
    bool FlushPending(StderrWriter& writer) {
        if (pending_.empty()) return true;
        pending_.erase(0, writer.WriteSome(pending_.data(), pending_.size()));
        return pending_.empty();
    }

    std::string pending_;
    unsigned long long dropped_ = 0;
    char buffer_[kLineBuffer];
};

// Guarded by DebugMutex().
StderrLines& DefaultOutput() { return Immortal<StderrLines>(); }

}  // namespace

extern "C" {

void WINAPI OutputDebugStringA(LPCSTR text) {
    if (text == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(DebugMutex());
    if (g_debugSink != nullptr) {
        g_debugSink(text, g_debugContext);
        return;
    }
    DefaultOutput().Write(text, std::strlen(text));
}

void VeskaSetDebugOutputSink(VeskaDebugSink sink, void* context) {
    std::lock_guard<std::recursive_mutex> lock(DebugMutex());
    g_debugSink = sink;
    g_debugContext = context;
}

}  // extern "C"
