/*
 * Turns SIGTERM and SIGINT into descriptors that poll can wait on. The object's thread sleeps
 * until a signal or the destructor's quit event; a signal sets requested_ and makes requestedFd_
 * readable. Nothing here reads that eventfd, so it wakes every waiter. The thread then sits out
 * the grace period on the quit event alone.
 */
#include "stop_signal.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

void Notify(int fd) {
    const uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Polls fds for up to timeoutMs (-1: no limit); returns poll's result.
int PollIn(pollfd* fds, nfds_t count, int timeoutMs) {
    for (;;) {
        const int ready = poll(fds, count, timeoutMs);
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

}  // namespace

StopSignal::StopSignal(std::chrono::milliseconds grace, std::function<void()> onGraceOver)
    : grace_(grace), onGraceOver_(std::move(onGraceOver)) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
    signalFd_ = signalfd(-1, &signals, SFD_CLOEXEC);
    requestedFd_ = eventfd(0, EFD_CLOEXEC);
    quitFd_ = eventfd(0, EFD_CLOEXEC);
    if (signalFd_ < 0 || requestedFd_ < 0 || quitFd_ < 0) return;
    thread_ = std::thread([this] { Run(); });
    ok_ = true;
}

StopSignal::~StopSignal() {
    // There is no thread to end when the constructor gave up early.
    if (thread_.joinable()) {
        Notify(quitFd_);
        thread_.join();
    }
    for (int fd : {signalFd_, requestedFd_, quitFd_})
        if (fd >= 0) close(fd);
}

bool StopSignal::WaitFor(std::chrono::milliseconds pause) const {
    pollfd fd = {requestedFd_, POLLIN, 0};
    return PollIn(&fd, 1, static_cast<int>(pause.count())) > 0 || Requested();
}

void StopSignal::Run() {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {quitFd_, POLLIN, 0}};
    // Quitting wins when both are ready.
    if (PollIn(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
    // Set before the eventfd is written, so whoever wakes up already finds Requested() true.
    requested_ = true;
    Notify(requestedFd_);
    // Later signals stay pending in the signalfd: the grace period runs
    // from the first one.
    if (PollIn(&fds[1], 1, static_cast<int>(grace_.count())) == 0) onGraceOver_();
}
