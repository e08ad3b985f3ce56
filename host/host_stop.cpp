#include "host/host_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "veska/win32.h"

namespace {

// A stop is under way (a signal or host.quit came first); g_signalled tells
// that a signal did.
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_signalled{false};
std::atomic<bool> g_countsRequested{false};
std::atomic<bool> g_reloadRequested{false};
int g_quitCode = 0;  // main thread only
int g_wakePipe[2] = {-1, -1};

sigset_t HostSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(&set, signal);
    return set;
}

void WriteAll(int fd, const char* text) {
    const ssize_t ignored = write(fd, text, std::strlen(text));
    (void)ignored;
}

// The host's own lines about a stop go out like the module's: through the
// debugger output, which never blocks, so a standard error that nobody reads
// cannot hold up a stop.
void Say(const char* line) { OutputDebugStringA(line); }

// Takes the host's signals, which every other thread keeps blocked, with
// sigwait. SIGUSR1 and SIGHUP set their request and wake the loop. Of the
// stop signals the first starts the stop and wakes the loop; a later one (or
// one after host.quit) ends the process at once, even while a handler runs
// on the main thread.
void WatchHostSignals() {
    const sigset_t set = HostSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (signal == SIGUSR1 || signal == SIGHUP) {
            (signal == SIGUSR1 ? g_countsRequested : g_reloadRequested).store(true);
            WriteAll(g_wakePipe[1], "!");
            continue;
        }
        if (g_stopping.exchange(true)) {
            Say("veska-host: stop signal during the stop, exiting at once");
            _exit(ForcedExitCode(signal));
        }
        g_signalled.store(true);
        // Said before the wake: once woken, the loop may end the process.
        Say("veska-host: stopping: dispatching what was received (a second signal exits at once)");
        WriteAll(g_wakePipe[1], "!");
    }
}

}  // namespace

bool BlockHostSignals() {
    const sigset_t set = HostSignals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int EnableHostSignals() {
    if (g_wakePipe[0] >= 0) return g_wakePipe[0];
    if (pipe2(g_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    // The watcher lives until the process ends.
    std::thread(WatchHostSignals).detach();
    return g_wakePipe[0];
}

void RequestHostStop(int code) {
    if (g_stopping.exchange(true)) return;
    g_quitCode = code;
}

bool TakeStopRequest(int& code) {
    if (!g_stopping.load()) return false;
    code = g_signalled.load() ? 0 : g_quitCode;
    return true;
}

void DrainSignalDescriptor() {
    char bytes[64];
    while (g_wakePipe[0] >= 0 && read(g_wakePipe[0], bytes, sizeof bytes) > 0) {
    }
}

SignalRequests TakeSignalRequests() {
    SignalRequests requests;
    requests.printCounts = g_countsRequested.exchange(false);
    requests.reload = g_reloadRequested.exchange(false);
    return requests;
}
