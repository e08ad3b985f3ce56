// The process-wide state of the Linux platform layer and the helpers every
// part of it shares.
//
// All tables (window classes, windows, threads, thread handles) live in one
// State guarded by one mutex, State::mu. Each thread's message queue has a
// mutex of its own, ThreadInfo::queueMu, so that taking messages never
// contends with lookups in the tables. Lock order: State::mu, then a
// queueMu. A poster finds the target queue under State::mu, takes its
// queueMu and only then lets go of State::mu; whoever removes a window or a
// thread from the tables takes that queueMu afterwards (to purge or to free
// the queue), so it waits for a poster that found the entry before it was
// removed, and no later poster can find it. Window procedures, thread start
// routines and debug sinks are always called with no lock of this layer
// held, so they may call back into it freely.
#pragma once

#include "veska/win32.h"

#include "queue_wake.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace veska::platform {

struct WindowClass {
    ATOM atom = 0;
    WNDPROC proc = nullptr;
    size_t windows = 0;
};

struct Window {
    DWORD owner = 0;
    std::shared_ptr<WindowClass> cls;
    WNDPROC proc = nullptr;
    LONG_PTR userData = 0;
};

struct ThreadInfo {
    DWORD id = 0;
    DWORD lastError = 0;  // touched only by the thread itself
    // The rest is guarded by queueMu.
    std::mutex queueMu;
    std::deque<MSG> queue;
    bool quitPending = false;
    int quitCode = 0;
    QueueWake wake;
    int fd = -1;
    bool fdSignalled = false;
    // Posters finish their wake-up after letting go of queueMu (see
    // message_queue.h). postsInFlight counts those still at it, so that the
    // queue is freed only once they are done; fdWriteInFlight is set while
    // one of them has the descriptor's write still to make.
    std::atomic<int> postsInFlight{0};
    std::atomic<bool> fdWriteInFlight{false};
};

struct ThreadObject {
    unsigned(__stdcall* start)(void*) = nullptr;
    void* arg = nullptr;
    ThreadInfo* info = nullptr;  // handed to the new thread
    // Guarded by State::mu from here on.
    pthread_t thread{};
    DWORD suspendCount = 0;
    bool finished = false;
    bool joining = false;
    bool joined = false;
    bool detached = false;
    std::condition_variable changed;
};

// A class is found by its instance and its case-folded name.
using ClassKey = std::pair<HINSTANCE, std::wstring>;

struct State {
    std::mutex mu;
    // Per-thread data is reached through a pthread key rather than a C++
    // thread_local object: the key's destructor runs at thread exit without
    // any loader lock, so a thread of this layer can end (and be joined) while
    // another thread sits in dlclose. The library is linked with -z nodelete
    // so that the key destructor and the thread trampoline never vanish under
    // a running thread.
    pthread_key_t key{};
    DWORD lastThreadId = 0;
    uintptr_t lastHandle = 0x1000;  // handle ids are never reused
    ATOM lastAtom = 0xBFFF;
    std::unordered_map<DWORD, ThreadInfo*> threads;
    std::unordered_map<uintptr_t, Window> windows;
    std::map<ClassKey, std::shared_ptr<WindowClass>> classes;
    std::set<ATOM> atoms;
    std::unordered_map<uintptr_t, std::shared_ptr<ThreadObject>> threadHandles;

    State();
};

// The one state, created on first use and never destroyed: threads may still
// use the layer while the process exits.
State& S();

// The calling thread's data, created (and registered) on first use.
ThreadInfo* Current();

// A thread ends: its queue goes away and the windows it owns are destroyed.
// Takes mu and the thread's queueMu itself.
void ReleaseThread(ThreadInfo* info);

// Caller holds mu.
DWORD AllocateThreadId(State& s);

// Caller holds mu.
uintptr_t AllocateHandle(State& s);

// Caller holds mu.
void EraseWindow(State& s, std::unordered_map<uintptr_t, Window>::iterator it);

// Handles are table ids, never addresses.
inline HWND ToHwnd(uintptr_t id) { return reinterpret_cast<HWND>(id); }
inline uintptr_t FromHandle(const void* h) { return reinterpret_cast<uintptr_t>(h); }

}  // namespace veska::platform
