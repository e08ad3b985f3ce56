#include "host/message_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "host/script_events.h"
#include "veska/platform_ext.h"
#include "veska/win32.h"

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

bool BlockStopSignals() {
    const sigset_t set = StopSignals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int RunMessageLoop() {
    const sigset_t set = StopSignals();
    const int signalFd = signalfd(-1, &set, SFD_CLOEXEC);
    const int messageFd = VeskaThreadMessageFd();
    if (signalFd < 0 || messageFd < 0) {
        std::perror("veska-host: cannot wait for messages and signals");
        if (signalFd >= 0) close(signalFd);
        return 1;
    }
    int exitCode = 0;
    for (bool running = true; running;) {
        std::vector<pollfd> fds = {{messageFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
        const int timeoutMs = PrepareScriptEvents(fds);
        if (poll(fds.data(), fds.size(), timeoutMs) < 0) {
            if (errno == EINTR) continue;
            std::perror("veska-host: poll");
            exitCode = 1;
            break;
        }
        if (fds[1].revents & POLLIN) break;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                exitCode = static_cast<int>(message.wParam);
                running = false;
                break;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (running) DispatchScriptEvents(fds, 2);
    }
    close(signalFd);
    return exitCode;
}
