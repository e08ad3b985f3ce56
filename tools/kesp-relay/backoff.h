// A growing pause between retries: first, then twice as long each time, up
// to a ceiling; Reset starts again from the first.
#pragma once

#include <algorithm>
#include <chrono>

class Backoff {
public:
    using Duration = std::chrono::milliseconds;
    Backoff(Duration first, Duration ceiling) : first_(first), ceiling_(ceiling), next_(first) {}

    Duration Next() {
        const Duration pause = next_;
        next_ = std::min(next_ * 2, ceiling_);
        return pause;
    }
    void Reset() { next_ = first_; }

private:
    Duration first_, ceiling_, next_;
};
