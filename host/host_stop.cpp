#include "host/host_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

// A stop is under way (a signal or host.quit came); g_signalled tells which
// came first. Written by the handler and the main thread, both on the main
// thread, so sig_atomic_t suffices.
volatile sig_atomic_t g_stopping = 0;
volatile sig_atomic_t g_signalled = 0;
int g_quitCode = 0;
int g_wakePipe[2] = {-1, -1};

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void WriteStderr(const char* text) {
    const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// Only async-signal-safe calls here.
void OnStopSignal(int signal) {
    if (g_stopping) {
        WriteStderr("veska-host: stop signal during the stop, exiting at once\n");
        _exit(ForcedExitCode(signal));
    }
    g_signalled = 1;
    g_stopping = 1;
    WriteStderr("veska-host: stopping: dispatching what was received (a second signal exits at once)\n");
    const char byte = 1;
    const ssize_t ignored = write(g_wakePipe[1], &byte, 1);
    (void)ignored;
}

}  // namespace

bool BlockStopSignals() {
    const sigset_t set = StopSignals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int EnableStopSignals() {
    if (g_wakePipe[0] < 0 && pipe2(g_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    // Reads and writes of a running handler go on after the signal.
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) return -1;
    const sigset_t set = StopSignals();
    if (pthread_sigmask(SIG_UNBLOCK, &set, nullptr) != 0) return -1;
    return g_wakePipe[0];
}

void RequestHostStop(int code) {
    if (g_stopping) return;
    g_quitCode = code;
    g_stopping = 1;
}

bool TakeStopRequest(int& code) {
    if (!g_stopping) return false;
    code = g_signalled ? 0 : g_quitCode;
    return true;
}
