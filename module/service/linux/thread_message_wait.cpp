// The window thread's waits in poll on the platform layer's descriptor, and
// SIGINT while the loop runs. Taken, SIGINT runs OnInterrupt, which only
// sets an atomic flag and writes to an eventfd that every wait polls beside
// the queue's descriptor: the signal may arrive on any thread (the listener,
// a thread of the program), where poll's EINTR would not reach the window
// thread. The eventfd is made on the first take and kept for as long as the
// module is loaded, so a handler running late on another thread never
// writes into a closed number. The flag is cleared before the eventfd is
// read empty: a signal in between leaves the flag set, and every wait is
// preceded by a look at the flag, so none is lost.
#include "thread_message_wait.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "thread_annotations.h"
#include "veska/platform_ext.h"

namespace {

// The descriptor handed out is a duplicate of the platform layer's own,
// through which the layer writes its wakes. Its holder may close it: the
// layer's descriptor stays open, so a wake never goes into a file that later
// gets the closed number. The duplicate is handed out again while it still
// is the same open file as the layer's; once its number was closed (or
// closed and taken by another file), a new duplicate is made. The old number
// is never closed here: it may belong to someone else by then.
veska::Mutex g_handedMutex;
int g_handed GUARDED_BY(g_handedMutex) = -1;
int g_original GUARDED_BY(g_handedMutex) = -1;  // the layer's descriptor g_handed duplicates

// Whether a and b refer to one open file. kcmp tells exactly; where it is
// refused (a kernel without it, a seccomp filter), the inode comparison still
// catches a number taken by any file that is not an anonymous inode.
bool SameOpenFile(int a, int b) {
    const pid_t self = getpid();
    const long same = syscall(SYS_kcmp, self, self, KCMP_FILE, a, b);
    if (same >= 0) return same == 0;
    struct stat sa {}, sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets the flag");
std::atomic<bool> g_interruptPending{false};

// The eventfd the handler writes; set once, by the window thread, before
// the first handler is installed.
struct InterruptWake {
    std::atomic<int> fd{-1};
    ~InterruptWake() {
        if (fd.load() >= 0) close(fd.load());
    }
};
InterruptWake g_wake;
struct sigaction g_previousAction {};  // window thread only, while taken

void OnInterrupt(int) {
    const int saved = errno;
    g_interruptPending.store(true);
    const uint64_t one = 1;
    // A failed write (the counter full, at 2^64 - 2) leaves the flag set.
    [[maybe_unused]] const ssize_t written = write(g_wake.fd.load(), &one, sizeof one);
    errno = saved;
}

bool IsProgramsHandler(const struct sigaction& action) {
    if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

}  // namespace

int ThreadMessageFd(DWORD thread) {
    const int original = VeskaThreadMessageFdOf(thread);
    if (original < 0) return -1;
    veska::MutexLock lock(g_handedMutex);
    if (g_handed >= 0 && g_original == original && SameOpenFile(g_handed, original)) return g_handed;
    g_handed = fcntl(original, F_DUPFD_CLOEXEC, 0);
    g_original = original;
    return g_handed;
}

const char* NoThreadMessageFdReason() { return "the message descriptor cannot be created"; }

// The platform layer's per-thread descriptor is readable while messages
// wait; the interrupt's eventfd while an interrupt is not cleared.
MessageWait WaitForThreadMessages(int waitMs) {
    const int fd = VeskaThreadMessageFd();
    if (fd < 0) return MessageWait::Failed;
    const int wake = g_wake.fd.load();
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int r = poll(fds, wake >= 0 ? 2 : 1, waitMs);
    if (r < 0) return errno == EINTR ? MessageWait::Interrupted : MessageWait::Failed;
    if (r > 0 && wake >= 0 && (fds[1].revents & POLLIN)) return MessageWait::Interrupted;
    return r == 0 ? MessageWait::TimedOut : MessageWait::Ready;
}

bool TakeInterrupt() {
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0 || !IsProgramsHandler(current)) return false;
    if (g_wake.fd.load() < 0) g_wake.fd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (g_wake.fd.load() < 0) return false;
    struct sigaction ours {};
    ours.sa_handler = OnInterrupt;
    sigemptyset(&ours.sa_mask);
    // Other system calls in handlers go on as under the program's action
    // (signal() gives SA_RESTART); poll returns EINTR all the same.
    ours.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &ours, &g_previousAction) == 0;
}

void GiveBackInterrupt() { sigaction(SIGINT, &g_previousAction, nullptr); }

bool InterruptPending() { return g_interruptPending.load(); }

void ClearInterrupt() {
    g_interruptPending.store(false);
    // Empty already (EAGAIN) when no signal came since the last read.
    const int wake = g_wake.fd.load();
    if (wake < 0) return;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(wake, &count, sizeof count);
}
