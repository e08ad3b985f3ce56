#include "host/message_loop.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>

#include "host/host_stop.h"
#include "veska/platform_ext.h"
#include "veska/win32.h"

int RunMessageLoop(const std::function<void()>& closeIntake) {
    const int stopFd = EnableStopSignals();
    const int messageFd = VeskaThreadMessageFd();
    if (stopFd < 0 || messageFd < 0) {
        std::perror("veska-host: cannot wait for messages and signals");
        return 1;
    }
    bool stopping = false;
    int exitCode = 0;
    for (;;) {
        if (!stopping && TakeStopRequest(exitCode)) {
            // Nothing more comes in; what was received is dispatched below,
            // and the loop ends once the queue is empty.
            stopping = true;
            closeIntake();
        }
        MSG message;
        if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                RequestHostStop(static_cast<int>(message.wParam));
            } else {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            continue;
        }
        if (stopping) return exitCode;
        pollfd fds[2] = {{messageFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            std::perror("veska-host: poll");
            return 1;
        }
    }
}
