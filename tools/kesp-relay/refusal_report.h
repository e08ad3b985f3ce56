// Counts refused messages and reports them on standard error without
// flooding it: the first refusal is reported at once with its topic, later
// ones at most once per interval, each line saying how many were refused in
// total and how many since the last line. With verbose every refusal gets
// its line.
//
// Threads: used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class RefusalReport {
public:
    explicit RefusalReport(bool verbose, std::chrono::milliseconds interval = std::chrono::seconds(5))
        : verbose_(verbose), interval_(interval) {}

    void Refuse(const std::string& topic, const std::string& reason);
    uint64_t Count() const { return count_; }

private:
    bool verbose_;
    std::chrono::milliseconds interval_;
    uint64_t count_ = 0;
    uint64_t unreported_ = 0;
    std::chrono::steady_clock::time_point lastLine_{};
};
