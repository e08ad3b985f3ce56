// Clang's thread-safety attributes, and a mutex, a scoped lock and a
// condition variable that carry them (libstdc++'s std::mutex carries none).
//
// With clang and -Wthread-safety the compiler checks that a field marked
// GUARDED_BY(m) is touched only while m is held, that a function marked
// REQUIRES(m) is called only with m held, and that ACQUIRE/RELEASE pairs
// balance. On other compilers the macros expand to nothing and the classes
// are plain wrappers of std::mutex and std::condition_variable.
//
// Private to the channel library and the module (the interface target
// veska_thread_annotations): not installed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KESP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KESP_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KESP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESP_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KESP_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KESP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KESP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) KESP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KESP_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace veska {

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { mu_.lock(); }
    void Unlock() RELEASE() { mu_.unlock(); }

private:
    friend class CondVar;
    std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
    ~MutexLock() RELEASE() { mu_.Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mu_;
};

// A condition variable on a Mutex. It is a std::condition_variable on the
// Mutex's std::mutex, not a std::condition_variable_any: that one adds a
// second, internal mutex to every wait and notify, and the waits here need
// nothing but the one mutex. Each wait is called with the Mutex held and
// returns with it held, as the analysis sees it; the wait drops it
// meanwhile.
class CondVar {
public:
    void Wait(Mutex& mu) REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        cv_.wait(lock);
        lock.release();
    }
    // false when the deadline passed.
    bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return woken;
    }
    void NotifyAll() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

// A role that is not a lock: a capability held by the one thread that owns
// it at a time, taken and given up by functions marked ACQUIRE/RELEASE of
// it. The rule that only one thread holds it is the owner's to keep (and to
// assert); the analysis checks that what it guards is touched only with it
// held.
class CAPABILITY("role") Role {};

}  // namespace veska
