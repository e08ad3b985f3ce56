#include "thread_message_wait.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "veska/platform_ext.h"

namespace {

// The descriptor handed out is a duplicate of the platform layer's own,
// through which the layer writes its wakes. Its holder may close it: the
// layer's descriptor stays open, so a wake never goes into a file that later
// gets the closed number. The duplicate is handed out again while it still
// is the same open file as the layer's; once its number was closed (or
// closed and taken by another file), a new duplicate is made. The old number
// is never closed here: it may belong to someone else by then.
std::mutex g_handedMutex;
int g_handed = -1;    // guarded by g_handedMutex
int g_original = -1;  // the layer's descriptor g_handed duplicates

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

}  // namespace

int ThreadMessageFd(DWORD thread) {
    const int original = VeskaThreadMessageFdOf(thread);
    if (original < 0) return -1;
    std::lock_guard<std::mutex> lock(g_handedMutex);
    if (g_handed >= 0 && g_original == original && SameOpenFile(g_handed, original)) return g_handed;
    g_handed = fcntl(original, F_DUPFD_CLOEXEC, 0);
    g_original = original;
    return g_handed;
}

// The platform layer's per-thread descriptor is readable while messages wait.
MessageWait WaitForThreadMessages(int waitMs) {
    const int fd = VeskaThreadMessageFd();
    if (fd < 0) return MessageWait::Failed;
    pollfd readable{fd, POLLIN, 0};
    const int r = poll(&readable, 1, waitMs);
    if (r < 0) return errno == EINTR ? MessageWait::Interrupted : MessageWait::Failed;
    return r == 0 ? MessageWait::TimedOut : MessageWait::Ready;
}
