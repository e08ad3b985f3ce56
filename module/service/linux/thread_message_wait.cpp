#include "thread_message_wait.h"

#include <poll.h>

#include <cerrno>

#include "veska/platform_ext.h"

int ThreadMessageFd(DWORD thread) { return VeskaThreadMessageFdOf(thread); }

// The platform layer's per-thread descriptor is readable while messages wait.
MessageWait WaitForThreadMessages(int waitMs) {
    const int fd = VeskaThreadMessageFd();
    if (fd < 0) return MessageWait::Failed;
    pollfd readable{fd, POLLIN, 0};
    const int r = poll(&readable, 1, waitMs);
    if (r < 0) return errno == EINTR ? MessageWait::Interrupted : MessageWait::Failed;
    return r == 0 ? MessageWait::TimedOut : MessageWait::Ready;
}
