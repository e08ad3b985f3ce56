// A writer of the Prometheus text exposition format, version 0.0.4: HELP
// and TYPE lines, then the samples of each metric family.
//
// Each family is written once, with all its samples together, as the format
// requires: call Family, then Sample (or Histogram) for each of its label
// sets. Names are the caller's constants and are checked (assert) to be
// valid metric and label names; HELP text and label values are escaped
// here. Not thread-safe: one writer per thread, the text is the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ExpositionWriter {
public:
    enum class Type { Counter, Gauge, Histogram };
    using Labels = std::vector<std::pair<std::string_view, std::string>>;

    // Starts a family: "# HELP name help" and "# TYPE name type".
    void Family(std::string_view name, Type type, std::string_view help);
    // One sample of the current family (a counter or a gauge).
    void Sample(double value, const Labels& labels = {});
    // The samples of a histogram family: the cumulative count of each upper
    // bound (ascending, the last one +Inf), then the sum and the count
    // (that of +Inf).
    void Histogram(const std::vector<double>& upperBounds, const std::vector<uint64_t>& cumulativeCounts, double sum,
                   const Labels& labels = {});

    const std::string& Text() const { return text_; }

    // The content type of the format, for an HTTP answer.
    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

private:
    void Line(std::string_view name, const Labels& labels, double value);

    std::string text_;
    std::string family_;
};
