// SIGTERM and SIGINT as a stop request with a grace period.
//
// The constructor blocks both signals in the calling thread, so construct
// the object in main before any other thread starts: every later thread
// inherits the mask, and only the object's own thread receives them (through
// a signalfd). On the first signal the request is recorded (Requested, Fd);
// once the grace period has passed after it, onGraceOver runs on the
// object's thread, unless the object is destroyed first.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

class StopSignal {
public:
    StopSignal(std::chrono::milliseconds grace, std::function<void()> onGraceOver);
    ~StopSignal();  // ends the thread without running onGraceOver
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // False when the signals could not be blocked or the thread not started.
    bool Ok() const { return ok_; }
    bool Requested() const { return requested_.load(); }
    // Becomes readable when a stop is requested, and stays so (for poll).
    int Fd() const { return requestedFd_; }
    // Waits up to pause; returns true at once when a stop is requested.
    bool WaitFor(std::chrono::milliseconds pause) const;

private:
    void Run();

    std::chrono::milliseconds grace_;
    std::function<void()> onGraceOver_;
    bool ok_ = false;
    int signalFd_ = -1;
    int requestedFd_ = -1;  // eventfd, written once on the stop request
    int quitFd_ = -1;       // eventfd, written by the destructor
    std::atomic<bool> requested_{false};
    std::thread thread_;
};
