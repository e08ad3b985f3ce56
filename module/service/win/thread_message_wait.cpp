#include "thread_message_wait.h"

// Windows has no descriptor for a message queue; programs wait with
// MsgWaitForMultipleObjectsEx instead.
int ThreadMessageFd(DWORD) { return -1; }

MessageWait WaitForThreadMessages(int waitMs) {
    const DWORD r = MsgWaitForMultipleObjectsEx(0, nullptr, waitMs < 0 ? INFINITE : static_cast<DWORD>(waitMs),
                                                QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (r == WAIT_OBJECT_0) return MessageWait::Ready;
    return r == WAIT_TIMEOUT ? MessageWait::TimedOut : MessageWait::Failed;
}
