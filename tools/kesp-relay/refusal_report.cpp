/*
 * Prints refusals at a limited rate and counts those held back for the next line.
 */
#include "refusal_report.h"

#include <cstdio>

void RefusalReport::Refuse(const std::string& topic, const std::string& reason) {
    ++count_;
    const auto now = std::chrono::steady_clock::now();
    // Without verbose, refusals 2 and 3 within interval_ are only counted; a fourth after it
    // prints 4 refused, 2 not shown.
    if (!verbose_ && count_ > 1 && now - lastLine_ < interval_) {
        ++unreported_;
        return;
    }
    std::fprintf(stderr, "kesp-relay: refused the message on '%s': %s (%llu refused so far", topic.c_str(),
                 reason.c_str(), static_cast<unsigned long long>(count_));
    if (unreported_ > 0)
        std::fprintf(stderr, ", %llu of them not shown", static_cast<unsigned long long>(unreported_));
    std::fputs(")\n", stderr);
    unreported_ = 0;
    lastLine_ = now;
}
