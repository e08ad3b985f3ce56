#include "drop_report.h"

#include <algorithm>

namespace {

constexpr std::chrono::seconds kSecond{1};

// A no_handler drop with its name says which function the script lacks.
std::string DropLine(int cause, const DropSender* sender) {
    const std::string from = sender != nullptr ? " from pid " + std::to_string(sender->pid) : "";
    const std::string what = cause == kNoHandler && sender != nullptr && !sender->handler.empty()
                                 ? "no handler function VeskaService." + sender->handler + " in the script"
                                 : kDropCauseNames[cause].description;
    return "veska-host: dropped a notification" + from + ": " + what + " (" + kDropCauseNames[cause].key + ")";
}

}  // namespace

std::vector<std::string> DropReport::Update(const Counts& dropped, Clock::time_point now, const DropSenders& senders) {
    std::vector<std::string> lines;
    if (secondOpen_ && now >= secondStart_ + kSecond) {
        uint64_t total = 0;
        std::string causes;
        for (int cause = 0; cause < kDropCauses; ++cause) {
            if (suppressed_[cause] == 0) continue;
            total += suppressed_[cause];
            causes += (causes.empty() ? "" : ", ") + std::string(kDropCauseNames[cause].key) + " " +
                      std::to_string(suppressed_[cause]);
        }
        if (total > 0) lines.push_back("veska-host: ... " + std::to_string(total) + " more dropped (" + causes + ")");
        secondOpen_ = false;
        linesThisSecond_ = 0;
        suppressed_ = {};
    }
    for (int cause = 0; cause < kDropCauses; ++cause) {
        const uint64_t added = dropped[cause] >= seen_[cause] ? dropped[cause] - seen_[cause] : dropped[cause];
        seen_[cause] = dropped[cause];
        if (added == 0) continue;
        if (!secondOpen_) {
            secondOpen_ = true;
            secondStart_ = now;
        }
        const uint64_t shown = std::min<uint64_t>(added, kDropLinesPerSecond - linesThisSecond_);
        // The log holds the senders of the newest drops: they are the last
        // ones of those added.
        const std::vector<DropSender>& named = senders[cause];
        const uint64_t unnamed = added > named.size() ? added - named.size() : 0;
        for (uint64_t i = 0; i < shown; ++i)
            lines.push_back(DropLine(cause, i >= unnamed ? &named[i - unnamed] : nullptr));
        linesThisSecond_ += static_cast<int>(shown);
        suppressed_[cause] += added - shown;
    }
    return lines;
}

// Returns -1 when no summary is due, and 0 when it is overdue.
int DropReport::MillisecondsUntilSummary(Clock::time_point now) const {
    const bool pending = std::any_of(suppressed_.begin(), suppressed_.end(), [](uint64_t n) { return n > 0; });
    if (!secondOpen_ || !pending) return -1;
    // Rounded up, so that a caller waiting this long does not wake just before the second is over:
    // 0.4 ms left gives 1.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(secondStart_ + kSecond - now).count();
    return static_cast<int>(std::max<int64_t>(left, 0));
}
