#include "message_loop.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "host_stop.h"
#include "message_pass.h"
#include "script_events.h"
#include "veska/platform_ext.h"

namespace {

// The shorter of two poll time-outs, -1 meaning none.
int Shorter(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

}  // namespace

// One message per pass, so a stop request is seen between two drain slices
// of the module even while peers flood. The script's descriptors and timers,
// when it has any, get a look (without waiting) after each message, and a
// wait when the queue is empty. Once stopping, only the queue is emptied.
//
// Waiting: signals come as thread messages (host_stop.h), so with no script
// descriptor the loop sleeps on the queue itself, and a notification's wake
// costs the listener one futex wake and this thread one futex wait. Only
// when the script watches descriptors does it poll, on the queue's
// descriptor and the script's.
int RunMessageLoop(const MessageLoopHooks& hooks) {
    if (EnableHostSignals() < 0) {
        std::perror("veska-host: cannot take signals");
        return 1;
    }
    LoopState state;
    std::vector<pollfd> fds;
    for (;;) {
        const bool hadMessage = RunMessagePass(hooks, state);
        if (state.stopping) {
            CallHook(hooks.afterPass);
            int waitMs = 0;
            if (StopMayEnd(hooks, state, hadMessage, &waitMs)) return state.exitCode;
            if (waitMs > 0) VeskaWaitThreadMessages(waitMs);
            continue;
        }
        fds.assign(1, pollfd{-1, POLLIN, 0});
        int timeoutMs = PrepareScriptEvents(fds);
        if (hadMessage && fds.size() == 1 && timeoutMs < 0) {
            // No script descriptor or timer to look at: on to the next
            // message without a system call.
            CallHook(hooks.afterPass);
            continue;
        }
        if (hooks.timeoutMs) timeoutMs = Shorter(timeoutMs, hooks.timeoutMs());
        if (hadMessage) timeoutMs = 0;
        if (fds.size() == 1) {
            if (timeoutMs != 0) VeskaWaitThreadMessages(timeoutMs);
        } else {
            fds[0].fd = VeskaThreadMessageFd();
            if (fds[0].fd < 0) {
                std::perror("veska-host: cannot wait for messages");
                return 1;
            }
            if (poll(fds.data(), fds.size(), timeoutMs) < 0) {
                if (errno == EINTR) continue;
                std::perror("veska-host: poll");
                return 1;
            }
        }
        DispatchScriptEvents(fds, 1);
        CallHook(hooks.afterPass);
    }
}
