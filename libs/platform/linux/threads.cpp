// Threads started through the layer, their handles (resume, wait, close),
// and the calling thread's id and last error.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>

#include "message_queue.h"
#include "platform_state.h"

using namespace veska::platform;

namespace {

// Runs callables on pthreads and hands out table ids as their handles. _beginthreadex registers a
// ThreadInfo, then a ThreadObject shared by the handle table and the new thread, which parks until
// its suspend count is 0, runs the start routine, gives up its ThreadInfo and sets finished. A
// wait first sees finished, then joins; closing the handle detaches a thread nobody has joined.
// The ThreadObject flags change under State::mu, and changed announces a resume, an end and a
// completed join.
void* ThreadTrampoline(void* bootArg) {
    State& s = S();
    // The thread's own reference: CloseHandle may drop the table's one while the thread still
    // runs.
    std::shared_ptr<ThreadObject> obj = std::move(*static_cast<std::shared_ptr<ThreadObject>*>(bootArg));
    delete static_cast<std::shared_ptr<ThreadObject>*>(bootArg);
    // Makes Current() return the data registered by _beginthreadex; otherwise the first call on
    // this thread would register a second entry with another id.
    pthread_setspecific(s.key, obj->info);
    {
        std::unique_lock<std::mutex> lock(s.mu);
        // The predicate also covers a thread that was never suspended or was resumed before it got
        // here.
        obj->changed.wait(lock, [&] { return obj->suspendCount == 0; });
    }
    obj->start(obj->arg);
    // Release this thread's queue and windows before the handle signals, so a
    // waiter finds the thread completely gone from the tables.
    ReleaseThread(static_cast<ThreadInfo*>(pthread_getspecific(s.key)));
    // The data is deleted by now; a value left in the key would make the key's destructor release
    // it again.
    pthread_setspecific(s.key, nullptr);
    {
        std::lock_guard<std::mutex> lock(s.mu);
        obj->finished = true;
        obj->changed.notify_all();
    }
    return nullptr;
}

}  // namespace

extern "C" {

uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned(__stdcall* start)(void*), void* arg,
                         unsigned flags, unsigned* threadId) {
    if (start == nullptr) {
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    State& s = S();
    auto obj = std::make_shared<ThreadObject>();
    obj->start = start;
    obj->arg = arg;
    obj->suspendCount = (flags & CREATE_SUSPENDED) != 0 ? 1 : 0;
    auto* info = new ThreadInfo;
    obj->info = info;
    {
        // Registered before the thread exists, so that the new id can be
        // posted to at once.
        std::lock_guard<std::mutex> lock(s.mu);
        info->id = AllocateThreadId(s);
        s.threads[info->id] = info;
    }
    // Copied while info surely exists: the new thread deletes it on ending, perhaps before this
    // function returns.
    const DWORD id = info->id;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize != 0) {
        size_t size = stackSize < static_cast<unsigned>(PTHREAD_STACK_MIN) ? PTHREAD_STACK_MIN : stackSize;
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages: with 4096-byte pages, 100000 becomes 25 * 4096 = 102400.
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attr, size);
    }
    // A heap copy of the reference, owned by the trampoline once pthread_create succeeds and
    // deleted below if it fails.
    auto* boot = new std::shared_ptr<ThreadObject>(obj);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &ThreadTrampoline, boot);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete boot;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            s.threads.erase(id);
            // A poster that found the new id holds the queue lock, then
            // finishes its wake-up without it.
            std::lock_guard<std::mutex> queue(info->queueMu);
            WaitForPosters(info);
        }
        // Only after the block above, as queueMu is part of info and must be unlocked first.
        delete info;
        // pthread_create returns its error code and does not set errno.
        errno = rc;
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return 0;
    }
    uintptr_t handle;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // Stored under the same lock as the handle, so whoever finds the handle can join or detach
        // a valid pthread_t.
        obj->thread = thread;
        handle = AllocateHandle(s);
        s.threadHandles.emplace(handle, std::move(obj));
    }
    if (threadId != nullptr) *threadId = id;
    return handle;
}

// Returns the count before the call: a suspended thread gives 1 and starts, a second call gives 0
// and changes nothing.
DWORD WINAPI ResumeThread(HANDLE thread) {
    State& s = S();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.threadHandles.find(FromHandle(thread));
        if (it != s.threadHandles.end()) {
            ThreadObject& obj = *it->second;
            const DWORD previous = obj.suspendCount;
            if (previous > 0 && --obj.suspendCount == 0) obj.changed.notify_all();
            return previous;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mu);
    auto it = s.threadHandles.find(FromHandle(handle));
    if (it == s.threadHandles.end()) {
        // SetLastError may register the calling thread, which locks State::mu, so the mutex has to
        // be free here.
        lock.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // Keeps the condition variable alive if another thread closes the handle during the wait.
    std::shared_ptr<ThreadObject> obj = it->second;
    auto finished = [&] { return obj->finished; };
    if (milliseconds == INFINITE) {
        obj->changed.wait(lock, finished);
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        if (!obj->changed.wait_until(lock, deadline, finished)) return WAIT_TIMEOUT;
    }
    // The start routine has returned; join so that the thread has also left
    // this library and its exit path before the wait reports it ended.
    for (;;) {
        if (obj->joined || obj->detached) return WAIT_OBJECT_0;
        if (!obj->joining) {
            // Claims the join for this waiter, since a pthread may be joined only once.
            // CloseHandle sees the claim and does not detach, and the lock is free during the
            // join.
            obj->joining = true;
            const pthread_t thread = obj->thread;
            lock.unlock();
            pthread_join(thread, nullptr);
            lock.lock();
            obj->joined = true;
            obj->changed.notify_all();
            return WAIT_OBJECT_0;
        }
        // Another waiter is joining; the loop checks joined again after each wake-up, spurious
        // ones included.
        obj->changed.wait(lock);
    }
}

BOOL WINAPI CloseHandle(HANDLE handle) {
    State& s = S();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.threadHandles.find(FromHandle(handle));
        if (it != s.threadHandles.end()) {
            ThreadObject& obj = *it->second;
            if (!obj.joined && !obj.joining && !obj.detached) {
                // With no join made or claimed, detaching lets the system reclaim the thread when
                // it ends. The thread itself keeps running.
                obj.detached = true;
                pthread_detach(obj.thread);
            }
            s.threadHandles.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

DWORD WINAPI GetCurrentThreadId(void) { return Current()->id; }

DWORD WINAPI GetLastError(void) { return Current()->lastError; }

// Must not be called with State::mu held: Current() locks it on a thread's first use of the layer.
void WINAPI SetLastError(DWORD error) { Current()->lastError = error; }

}  // extern "C"
