// Compiled, not run: each BREAK_* case breaks one locking rule, which the
// thread-safety analysis must reject; with none defined it keeps them all
// and must compile clean.
#include "thread_annotations.h"

namespace {

class Counter {
public:
    void Add() {
#ifndef BREAK_FIELD_WITHOUT_LOCK
        veska::MutexLock lock(mu_);
#endif
        ++count_;
    }
    void AddTwice() {
#ifndef BREAK_CALL_WITHOUT_LOCK
        veska::MutexLock lock(mu_);
#endif
        AddLocked();
        AddLocked();
    }
    void Read() {
#ifndef BREAK_FIELD_WITHOUT_ROLE
        TakeRole();
#endif
        ++reads_;
#ifndef BREAK_FIELD_WITHOUT_ROLE
        GiveUpRole();
#endif
    }

private:
    void AddLocked() REQUIRES(mu_) { ++count_; }
    void TakeRole() ACQUIRE(role_) NO_THREAD_SAFETY_ANALYSIS {}
    void GiveUpRole() RELEASE(role_) NO_THREAD_SAFETY_ANALYSIS {}

    veska::Mutex mu_;
    veska::Role role_;
    int count_ GUARDED_BY(mu_) = 0;
    int reads_ GUARDED_BY(role_) = 0;
};

}  // namespace

int main() {
    Counter counter;
    counter.Add();
    counter.AddTwice();
    counter.Read();
    return 0;
}
