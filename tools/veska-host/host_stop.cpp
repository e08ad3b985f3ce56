#include "host_stop.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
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
std::atomic<DWORD> g_loopThread{0};
bool g_watching = false;  // main thread only
std::atomic<bool> g_quiet{false};  // --quiet: no notices

sigset_t HostSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(&set, signal);
    return set;
}

// Wakes the loop, wherever it waits: the queue itself or poll on its
// descriptor. The request is set first, so the pass that takes this message,
// or the one after it, reads it. A post that fails finds a full queue: the
// loop is busy and reads the requests at its next pass anyway.
void WakeLoop() { PostThreadMessageW(g_loopThread.load(), WM_NULL, 0, 0); }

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
            WakeLoop();
            continue;
        }
        if (g_stopping.exchange(true)) {
            Say("veska-host: stop signal during the stop, exiting at once");
            _exit(ForcedExitCode(signal));
        }
        g_signalled.store(true);
        // Said before the wake: once woken, the loop may end the process.
        if (!g_quiet.load()) Say("veska-host: stopping: dispatching what was received (a second signal exits at once)");
        WakeLoop();
    }
}

}  // namespace

bool BlockHostSignals() {
    const sigset_t set = HostSignals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int EnableHostSignals() {
    if (g_watching) return 0;
    // The loop's thread is known to the platform layer before any post.
    g_loopThread.store(GetCurrentThreadId());
    try {
        std::thread(WatchHostSignals).detach();
    } catch (const std::system_error&) {
        return -1;
    }
    g_watching = true;
    return 0;
}

void QuietHostNotices() { g_quiet.store(true); }

void RequestHostStop(int code) {
    if (g_stopping.exchange(true)) return;
    g_quitCode = code;
}

bool TakeStopRequest(int& code) {
    if (!g_stopping.load()) return false;
    code = g_signalled.load() ? 0 : g_quitCode;
    return true;
}

SignalRequests TakeSignalRequests() {
    SignalRequests requests;
    requests.printCounts = g_countsRequested.exchange(false);
    requests.reload = g_reloadRequested.exchange(false);
    return requests;
}
