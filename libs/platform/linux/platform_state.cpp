// The process-wide state: its creation, the per-thread data behind the
// pthread key, and the table entries a thread leaves behind when it ends.
#include "platform_state.h"

#include "message_queue.h"

#include <unistd.h>

#include <cstdlib>
#include <iterator>

namespace veska::platform {

namespace {

void ThreadInfoDestructor(void* value) { ReleaseThread(static_cast<ThreadInfo*>(value)); }

}  // namespace

State::State() {
    if (pthread_key_create(&key, &ThreadInfoDestructor) != 0) abort();
}

State& S() {
    static State* state = new State;
    return *state;
}

DWORD AllocateThreadId(State& s) {
    do {
        ++s.lastThreadId;
    } while (s.lastThreadId == 0 || s.threads.count(s.lastThreadId) != 0);
    return s.lastThreadId;
}

uintptr_t AllocateHandle(State& s) { return ++s.lastHandle; }

ThreadInfo* Current() {
    State& s = S();
    if (auto* info = static_cast<ThreadInfo*>(pthread_getspecific(s.key))) return info;
    auto* info = new ThreadInfo;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        info->id = AllocateThreadId(s);
        s.threads[info->id] = info;
    }
    pthread_setspecific(s.key, info);
    return info;
}

void EraseWindow(State& s, std::unordered_map<uintptr_t, Window>::iterator it) {
    if (it->second.cls) --it->second.cls->windows;
    s.windows.erase(it);
}

void ReleaseThread(ThreadInfo* info) {
    if (info == nullptr) return;
    State& s = S();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.threads.erase(info->id);
        for (auto it = s.windows.begin(); it != s.windows.end();) {
            auto next = std::next(it);
            if (it->second.owner == info->id) EraseWindow(s, it);
            it = next;
        }
        // A poster that found this thread before it left the table holds
        // the queue lock, then finishes its wake-up without it.
        std::lock_guard<std::mutex> queue(info->queueMu);
        WaitForPosters(info);
        if (info->fd >= 0) close(info->fd);
    }
    delete info;
}

}  // namespace veska::platform
