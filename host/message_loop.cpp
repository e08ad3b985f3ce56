#include "host/message_loop.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "host/host_stop.h"
#include "host/script_events.h"
#include "veska/platform_ext.h"
#include "veska/win32.h"

// One message per pass, so a stop request is seen between two drain slices
// of the module even while peers flood. The script's descriptors and timers
// get a look (without waiting) after each message and a wait when the queue
// is empty. Once stopping, only the queue is emptied.
int RunMessageLoop(const std::function<void()>& closeIntake) {
    const int stopFd = EnableStopSignals();
    const int messageFd = VeskaThreadMessageFd();
    if (stopFd < 0 || messageFd < 0) {
        std::perror("veska-host: cannot wait for messages and signals");
        return 1;
    }
    bool stopping = false;
    int exitCode = 0;
    std::vector<pollfd> fds;
    for (;;) {
        if (!stopping && TakeStopRequest(exitCode)) {
            // Nothing more comes in; what was received is dispatched below,
            // and the loop ends once the queue is empty.
            stopping = true;
            closeIntake();
        }
        MSG message;
        const bool hadMessage = PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE);
        if (hadMessage) {
            if (message.message == WM_QUIT) {
                RequestHostStop(static_cast<int>(message.wParam));
            } else {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        if (stopping) {
            if (hadMessage) continue;
            return exitCode;
        }
        fds.assign({{messageFd, POLLIN, 0}, {stopFd, POLLIN, 0}});
        const int timeoutMs = PrepareScriptEvents(fds);
        if (poll(fds.data(), fds.size(), hadMessage ? 0 : timeoutMs) < 0) {
            if (errno == EINTR) continue;
            std::perror("veska-host: poll");
            return 1;
        }
        DispatchScriptEvents(fds, 2);
    }
}
