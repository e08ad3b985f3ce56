#include "worker_thread.h"

#include <cstdint>

#include "notify_service.h"

WorkerThread::~WorkerThread() {
    if (HasValidHandle()) CloseHandle(thread_);
}

bool WorkerThread::HasValidHandle() const {
    return thread_ != nullptr && thread_ != INVALID_HANDLE_VALUE;
}

bool WorkerThread::HasEnded() const {
    return started_ && HasValidHandle() && WaitForSingleObject(thread_, 0) == WAIT_OBJECT_0;
}

bool WorkerThread::Start(bool createSuspended) {
    if (started_) return false;
    startSuspended_ = createSuspended;
    stopRequested_.store(false);
    // A suspended start really creates the thread suspended, so that the
    // suspended flag and the resume loop of Join tell the truth.
    const unsigned flags = createSuspended ? CREATE_SUSPENDED : 0;
    thread_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &WorkerThread::ThreadEntry, this, flags, &threadId_));
    if (!HasValidHandle()) {
        thread_ = nullptr;
        return false;
    }
    started_ = true;
    suspended_ = startSuspended_;
    return true;
}

void WorkerThread::RequestStop() { stopRequested_.store(true); }

bool WorkerThread::Resume() {
    if (!HasValidHandle()) return false;
    const DWORD previous = ResumeThread(thread_);
    if (previous == static_cast<DWORD>(-1)) return false;
    if (previous == 1) suspended_ = false;
    return true;
}

DWORD WorkerThread::Join() {
    if (!HasValidHandle() || !started_) return 0;
    if (suspended_) {
        // Resume until the thread runs; a count of 0 or a failure means
        // there is nothing left to resume.
        DWORD previous;
        do {
            previous = ResumeThread(thread_);
        } while (previous > 1 && previous != static_cast<DWORD>(-1));
        suspended_ = false;
    }
    return WaitForSingleObject(thread_, INFINITE);
}

unsigned __stdcall WorkerThread::ThreadEntry(void* self) {
    auto* thread = static_cast<WorkerThread*>(self);
    if (thread->StopRequested()) return 0;
    return thread->Run();
}

unsigned ChannelListenerThread::Run() {
    // The body checks for itself too, whoever runs it.
    if (StopRequested()) return 0;
    for (;;) {
        NotifyService* owner = owner_;
        // A closed channel has nothing more to announce.
        if (owner != nullptr && owner->WaitOnce(kListenerWaitMs) == KESP_EVENT_CLOSED) break;
        if (StopRequested()) break;
    }
    return 0;
}
