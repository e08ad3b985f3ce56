/*
 * Builds metrics text in the Prometheus exposition format by appending to one string, text_.
 * Family writes the HELP and TYPE lines and stores the name in family_; Sample and Histogram write
 * their lines under that stored name, so Family has to come first. Both go through Line, which
 * puts name, labels and value together. The rules on names, call order and buckets are held by
 * asserts, so callers must keep them in NDEBUG builds too.
 */
#include "exposition.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// A digit counts from the second character on: "p99" passes, "99p" does not. Only asserts call
// this, hence maybe_unused for builds that drop them.
[[maybe_unused]] bool ValidName(std::string_view name, bool colonAllowed) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colonAllowed && c == ':');
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// HELP text escapes backslash and newline; label values also the quote.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && quote)
            out += "\\\"";
        else
            out += c;
    }
}

void AppendValue(std::string& out, double value) {
    // NaN and the infinities are spelled out here because printf would write "nan" and "inf".
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        // The longest result, such as -1.7976931348623157e+308, takes 24 characters and the
        // terminator. 0.1 reads back from 15 digits as "0.1"; 0.1 + 0.2 does not, and becomes
        // 0.30000000000000004.
        char number[32];
        // Integral values (the counts) print exactly, up to 2^53.
        if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0)
            std::snprintf(number, sizeof number, "%.0f", value);
        else if (std::snprintf(number, sizeof number, "%.15g", value) > 0 && std::strtod(number, nullptr) != value)
            std::snprintf(number, sizeof number, "%.17g", value);  // the shortest of the two that reads back exactly
        out += number;
    }
}

const char* TypeName(ExpositionWriter::Type type) {
    switch (type) {
    case ExpositionWriter::Type::Counter: return "counter";
    case ExpositionWriter::Type::Gauge: return "gauge";
    case ExpositionWriter::Type::Histogram: return "histogram";
    }
    return "untyped";
}

}  // namespace

void ExpositionWriter::Family(std::string_view name, Type type, std::string_view help) {
    assert(ValidName(name, true));
    family_ = name;
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    AppendEscaped(text_, help, false);
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += TypeName(type);
    text_ += '\n';
}

void ExpositionWriter::Line(std::string_view name, const Labels& labels, double value) {
    text_ += name;
    if (!labels.empty()) {
        text_ += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
            assert(ValidName(labels[i].first, false));
            if (i > 0) text_ += ',';
            text_ += labels[i].first;
            text_ += "=\"";
            AppendEscaped(text_, labels[i].second, true);
            text_ += '"';
        }
        text_ += '}';
    }
    text_ += ' ';
    AppendValue(text_, value);
    text_ += '\n';
}

void ExpositionWriter::Sample(double value, const Labels& labels) {
    assert(!family_.empty());
    Line(family_, labels, value);
}

// The counts arrive already summed and the last bound is +Inf, so the last count is also the
// total. Bounds {0.1, +Inf} with counts {3, 5} give le="0.1" 3, le="+Inf" 5 and _count 5.
void ExpositionWriter::Histogram(const std::vector<double>& upperBounds, const std::vector<uint64_t>& cumulativeCounts,
                                 double sum, const Labels& labels) {
    assert(!family_.empty() && !upperBounds.empty() && upperBounds.size() == cumulativeCounts.size());
    assert(std::isinf(upperBounds.back()));
    Labels bucketLabels = labels;
    // Added to a copy, so that _sum and _count below go out without le.
    bucketLabels.emplace_back("le", std::string());
    for (size_t i = 0; i < upperBounds.size(); ++i) {
        assert(i == 0 || (upperBounds[i - 1] < upperBounds[i] && cumulativeCounts[i - 1] <= cumulativeCounts[i]));
        bucketLabels.back().second.clear();
        AppendValue(bucketLabels.back().second, upperBounds[i]);
        Line(family_ + "_bucket", bucketLabels, static_cast<double>(cumulativeCounts[i]));
    }
    Line(family_ + "_sum", labels, sum);
    Line(family_ + "_count", labels, static_cast<double>(cumulativeCounts.back()));
}
