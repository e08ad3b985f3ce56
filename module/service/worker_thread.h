// A reusable thread object and the listener that waits on the channel.
// Start, RequestStop, Resume and Join are for the thread that owns the
// object (the window thread, for the listener); the stop request is atomic
// and is read by the running thread once per pass. The listener only waits
// on its owner's channel and posts wakes (NotifyService::WaitOnce).
#pragma once

#include <atomic>

#include "veska/win32.h"

class NotifyService;

class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    // Closes the thread handle; neither stops nor waits for the thread.
    virtual ~WorkerThread();

    // Creates the thread (suspended when asked); false if already started or
    // creation failed. There is no restart.
    bool Start(bool createSuspended);
    void RequestStop();
    // Resumes by one suspend count; false without a valid handle or on failure.
    bool Resume();
    // Waits without a time limit for a started thread; 0 when there is none.
    DWORD Join();

    bool IsStarted() const { return started_; }
    bool IsSuspended() const { return suspended_; }
    bool HasValidHandle() const;
    // Whether a started thread has ended (a wait of no time); never waits.
    bool HasEnded() const;

    static unsigned __stdcall ThreadEntry(void* self);

protected:
    virtual unsigned Run() = 0;
    bool StopRequested() const { return stopRequested_.load(); }

private:
    bool startSuspended_ = true;
    bool started_ = false;
    std::atomic<bool> stopRequested_{false};
    bool suspended_ = true;
    HANDLE thread_ = nullptr;
    unsigned threadId_ = 0;
};

class ChannelListenerThread : public WorkerThread {
public:
    // Set before the thread starts; only read afterwards.
    void SetOwner(NotifyService* owner) { owner_ = owner; }

protected:
    unsigned Run() override;

private:
    NotifyService* owner_ = nullptr;
};
