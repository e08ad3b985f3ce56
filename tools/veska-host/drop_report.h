// The lines of veska-host --verbose for dropped notifications: one line per
// dropped packet with its cause, at most kDropLinesPerSecond in a second;
// the packets dropped beyond that in the same second are summed up in one
// "... N more dropped" line once that second has passed. Fed with the
// module's counts (module_counts.h); one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "module_counts.h"

constexpr int kDropLinesPerSecond = 10;

class DropReport {
public:
    using Clock = std::chrono::steady_clock;
    using Counts = std::array<uint64_t, kDropCauses>;

    // The lines to write now, for the dropped counts read at now: first the
    // summary of a second that has ended, then one line per packet dropped
    // since the last call (within the limit), naming the sender's process
    // id and, for a missing handler, its name from senders (the new drops
    // per cause, in order) where it has them. A count that went down (the module was loaded afresh)
    // counts from zero again.
    std::vector<std::string> Update(const Counts& dropped, Clock::time_point now, const DropSenders& senders = {});

    // Milliseconds from now until a summary is due (Update should be called
    // then even without new drops), or -1 when none is pending.
    int MillisecondsUntilSummary(Clock::time_point now) const;

private:
    Counts seen_{};
    bool secondOpen_ = false;  // a line was written less than a second ago
    Clock::time_point secondStart_;
    int linesThisSecond_ = 0;
    Counts suppressed_{};  // dropped beyond the limit in the open second
};
