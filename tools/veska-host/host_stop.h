// The signals veska-host takes, on a thread of their own (sigwait):
//
// * SIGINT, SIGTERM (and host.quit) ask for a stop. The first request starts
//   a stop (the message loop closes the module's channel, dispatches what
//   was received and ends with the request's code); a stop signal that comes
//   while a stop is under way ends the process at once, even while a
//   handler runs.
// * SIGUSR1 asks for the dispatch counts, SIGHUP for a reload of the script.
//   Neither starts a stop: each sets its request and wakes the loop, which
//   takes it with TakeSignalRequests.
//
// Everything here except the watcher is for the main thread.
#pragma once

// Blocks the host's signals on the calling thread; call before any thread is
// started, so that every thread inherits the mask and the signals reach
// only the watcher of EnableHostSignals.
bool BlockHostSignals();

// Call on the loop's thread. Starts the thread that takes the host's
// signals (a signal that came since BlockHostSignals is taken now); each
// signal sets its request and then posts WM_NULL to the loop's thread, which
// wakes the loop wherever it waits. Returns 0, or -1 on failure.
int EnableHostSignals();

// --quiet: the notice that a stop signal started a stop is not printed (the
// line of a second signal, which ends the process, still is). Call before
// EnableHostSignals.
void QuietHostNotices();

// host.quit(code): asks for a stop with that exit code.
void RequestHostStop(int code);

// True once a stop was asked for, with the code of the first request (0 for
// a signal) in code. From then on any stop signal exits at once.
bool TakeStopRequest(int& code);

// The requests of SIGUSR1 and SIGHUP since the last call; several signals of
// one kind make one request. No system call: the loop reads these at every
// pass.
struct SignalRequests {
    bool printCounts = false;  // SIGUSR1
    bool reload = false;       // SIGHUP
};
SignalRequests TakeSignalRequests();

// The exit code of a second signal: 128 plus the signal's number, as a shell
// reports a process that a signal ended (130 for SIGINT, 143 for SIGTERM).
constexpr int ForcedExitCode(int signal) { return 128 + signal; }
