/*
 * Keeps SIGUSR1 blocked and reads it from a descriptor, so no handler interrupts the thread.
 */
#include "counts_signal.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

CountsSignal::CountsSignal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    // Left unblocked, SIGUSR1 would take its default action and end the process.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
    fd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

CountsSignal::~CountsSignal() {
    if (fd_ >= 0) close(fd_);
}

bool CountsSignal::Take() {
    bool taken = false;
    signalfd_siginfo info;
    while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) taken = true;
    return taken;
}
