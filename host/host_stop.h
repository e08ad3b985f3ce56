// How veska-host is asked to stop: SIGINT, SIGTERM or host.quit. The first
// request starts a stop (the message loop closes the module's channel,
// dispatches what was received and ends with the request's code); a signal
// that comes while a stop is under way ends the process at once, even while
// a handler runs. The signals are taken by a thread of their own (sigwait);
// everything else here is for the main thread.
#pragma once

// Blocks SIGINT and SIGTERM on the calling thread; call before any thread is
// started, so that every thread inherits the mask and the signals reach
// only the watcher of EnableStopSignals.
bool BlockStopSignals();

// Starts the thread that takes SIGINT and SIGTERM (a signal that came since
// BlockStopSignals is taken now). Returns a descriptor that turns readable
// when a stop signal has come (for poll), or -1 on failure.
int EnableStopSignals();

// host.quit(code): asks for a stop with that exit code.
void RequestHostStop(int code);

// True once a stop was asked for, with the code of the first request (0 for
// a signal) in code. From then on any stop signal exits at once.
bool TakeStopRequest(int& code);

// The exit code of a second signal: 128 plus the signal's number, as a shell
// reports a process that a signal ended (130 for SIGINT, 143 for SIGTERM).
constexpr int ForcedExitCode(int signal) { return 128 + signal; }
