/*
 * Starts a child with posix_spawn and collects its output through pipes, without a reader thread:
 * bytes are read only while the test calls in. The waits share one pattern: look at what is
 * already buffered, let Pump poll once, and repeat until a match, the end of the stream or the
 * deadline. Standard output is cut into lines that cursor_ consumes in order, while standard error
 * stays one text that is searched whole. TryReap fills status_ once, and from then on the pid is
 * neither signalled nor waited for.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Setting fd to -1 makes a repeated call harmless, and -1 is also the mark for a closed stream
// that the wait loops test.
void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Never negative, because poll takes a negative time-out as waiting without limit. Less than a
// millisecond left counts as 0.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// The descriptor becomes readable when the child ends, so one poll can watch it together with the
// pipes. On -1 Pump falls back to short waits.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

std::string ExitStatus::Describe() const {
    if (exited) return "exit code " + std::to_string(code);
    return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

Process::Process(const std::string& program, const std::vector<std::string>& args, bool pipeStdin) {
    // A write to a child that has gone must fail, not kill the test.
    signal(SIGPIPE, SIG_IGN);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // Close-on-exec everywhere: a child gets only the ends duplicated onto
    // its 0, 1 and 2, so no other child holds a pipe open by accident.
    if ((pipeStdin && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        // The message is built before the descriptors are closed, since close may overwrite errno.
        startError_ = std::string("pipe: ") + std::strerror(errno);
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) CloseFd(*fd);
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lack close-on-exec, so 0, 1 and 2 survive the exec while the
    // original pipe ends do not.
    if (pipeStdin)
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    // The child starts with default dispositions and no blocked signals,
    // whatever the test process has set up.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE, ignored above, must be reset by
    // name.
    for (int s : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its copies of the child's ends: while it held a write end itself,
    // reading would never reach end of file.
    CloseFd(in[0]);
    CloseFd(out[1]);
    CloseFd(err[1]);
    // posix_spawn returns the error number instead of setting errno. Resetting pid_ keeps Started
    // false.
    if (rc != 0) {
        pid_ = -1;
        startError_ = "cannot start " + program + ": " + std::strerror(rc);
        CloseFd(in[1]);
        CloseFd(out[0]);
        CloseFd(err[0]);
        return;
    }
    stdinFd_ = in[1];
    outFd_ = out[0];
    errFd_ = err[0];
    pidFd_ = OpenPidFd(pid_);
}

Process::~Process() {
    if (pid_ > 0 && !status_) KillAndReap();
    CloseFd(stdinFd_);
    CloseFd(outFd_);
    CloseFd(errFd_);
    CloseFd(pidFd_);
}

// A pipe may take only part of the data, so done advances until all is written. Empty input
// succeeds even when standard input is closed; other input then fails.
bool Process::Write(const std::string& bytes) {
    size_t done = 0;
    while (stdinFd_ >= 0 && done < bytes.size()) {
        const ssize_t n = write(stdinFd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return done == bytes.size();
}

void Process::CloseStdin() { CloseFd(stdinFd_); }

// Chunks end anywhere, so the unfinished tail waits in partial_. Reading "a\nbc" and then "d\n"
// yields the lines "a" and "bcd".
void Process::TakeOutput(const char* data, size_t size) {
    out_.append(data, size);
    partial_.append(data, size);
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
        lines_.push_back(partial_.substr(start, end - start));
    partial_.erase(0, start);
}

void Process::Pump(Duration timeout) {
    pollfd fds[3];
    nfds_t count = 0;
    if (outFd_ >= 0) fds[count++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0 && !stderrPaused_) fds[count++] = {errFd_, POLLIN, 0};
    // Without a pid descriptor the wait for the child's end is a short poll.
    int waitMs = static_cast<int>(timeout.count());
    // Once the child is reaped its descriptor would stay readable and make every poll return at
    // once, so it is left out. Without a descriptor a wait of 500 ms is cut to 20 ms, and the
    // caller's loop then checks again.
    if (pidFd_ >= 0 && !status_) {
        fds[count++] = {pidFd_, POLLIN, 0};
    } else if (!status_ && waitMs > 20) {
        waitMs = 20;
    }
    if (count == 0) return;
    if (poll(fds, count, waitMs) <= 0) return;
    char buffer[65536];
    for (nfds_t i = 0; i < count; ++i) {
        // Any event leads to a read, a hang-up too: data still in the pipe comes first, and a read
        // of 0 then closes the stream.
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == pidFd_) {
            TryReap(WNOHANG);
            continue;
        }
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (fds[i].fd == outFd_) {
            if (n > 0)
                TakeOutput(buffer, static_cast<size_t>(n));
            else
                CloseFd(outFd_);
        } else {
            if (n > 0)
                err_.append(buffer, static_cast<size_t>(n));
            else
                CloseFd(errFd_);
        }
    }
}

// Buffered lines are checked before the deadline, so a time-out of 0 still finds them. With lines
// "ready", "x", "y", a match on "x" sets cursor_ to 2, and "ready" can no longer match. A failed
// wait leaves cursor_ alone.
bool Process::WaitForLine(const std::string& line, Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        for (size_t i = cursor_; i < lines_.size(); ++i) {
            if (lines_[i] == line) {
                cursor_ = i + 1;
                return true;
            }
        }
        if (outFd_ < 0 || Clock::now() >= deadline) return false;
        Pump(Duration(RemainingMs(deadline)));
    }
}

std::optional<std::string> Process::WaitForLineStartingWith(const std::string& prefix, Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        for (size_t i = cursor_; i < lines_.size(); ++i) {
            // Searching backwards from position 0 tests only the start of the line.
            if (lines_[i].rfind(prefix, 0) == 0) {
                cursor_ = i + 1;
                return lines_[i];
            }
        }
        if (outFd_ < 0 || Clock::now() >= deadline) return std::nullopt;
        Pump(Duration(RemainingMs(deadline)));
    }
}

// There is no cursor here, so text found once satisfies later calls as well.
bool Process::WaitForStderr(const std::string& text, Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (err_.find(text) != std::string::npos) return true;
        if (errFd_ < 0 || stderrPaused_ || Clock::now() >= deadline) return false;
        Pump(Duration(RemainingMs(deadline)));
    }
}

void Process::DrainStderr() {
    char buffer[65536];
    pollfd fd{errFd_, POLLIN, 0};
    // The time-out of 0 ends the loop as soon as the pipe is empty.
    while (errFd_ >= 0 && !stderrPaused_ && poll(&fd, 1, 0) == 1) {
        const ssize_t n = read(errFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            CloseFd(errFd_);
            break;
        }
        err_.append(buffer, static_cast<size_t>(n));
    }
}

std::string Process::Describe() const {
    std::string text = "--- stdout ---\n" + out_;
    // An unfinished last line gets a line end, so that the next heading starts on its own line.
    if (!partial_.empty()) text += "\n";
    return text + "--- stderr ---\n" + err_;
}

// After reaping, the system may give the pid to another process, hence the check of status_.
bool Process::Signal(int signal) { return pid_ > 0 && !status_ && kill(pid_, signal) == 0; }

bool Process::Ended() { return TryReap(WNOHANG); }

// With WNOHANG a running child gives false at once; with 0 the call blocks until the child ends.
// The result is kept because a child can be reaped only once.
bool Process::TryReap(int options) {
    if (status_) return true;
    int raw = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &raw, options);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    ExitStatus status;
    status.exited = WIFEXITED(raw);
    status.code = status.exited ? WEXITSTATUS(raw) : -1;
    status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    status_ = status;
    return true;
}

std::optional<ExitStatus> Process::WaitExit(Duration timeout) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    while (!TryReap(WNOHANG)) {
        if (Clock::now() >= deadline) {
            // The caller gets nothing although status_ now holds the kill, which a later call
            // would return.
            KillAndReap();
            return std::nullopt;
        }
        Pump(Duration(RemainingMs(deadline)));
    }
    // The child is gone: what it wrote is in the pipes up to their end.
    const auto drainDeadline = Clock::now() + Duration(2000);
    // Pump skips a paused stream, so its end would never be seen. The two seconds bound the case
    // where a grandchild still holds a pipe open.
    stderrPaused_ = false;
    while ((outFd_ >= 0 || errFd_ >= 0) && Clock::now() < drainDeadline) Pump(Duration(RemainingMs(drainDeadline)));
    return status_;
}

// SIGKILL cannot be caught or ignored, which is why the wait that follows may block.
void Process::KillAndReap() {
    if (status_) return;
    kill(pid_, SIGKILL);
    TryReap(0);
}

}  // namespace e2e
