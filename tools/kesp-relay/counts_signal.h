// SIGUSR1 as a request to print the counts.
//
// The constructor blocks SIGUSR1 in the calling thread and opens a signalfd
// for it, so construct it in main before any other thread starts. Fd
// becomes readable when a request is pending; Take clears it.
//
// Threads: used by one thread.
#pragma once

class CountsSignal {
public:
    CountsSignal();
    ~CountsSignal();
    CountsSignal(const CountsSignal&) = delete;
    CountsSignal& operator=(const CountsSignal&) = delete;

    bool Ok() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // True when a request was pending (and is now taken).
    bool Take();

private:
    int fd_ = -1;
};
