// Conversions between the scalar kinds: text to number, number to text.
#include "value.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// A double truncated toward zero as a signed 32-bit integer; NaN, the
// infinities and values out of range give the smallest integer.
int32_t TruncateToInteger(double number) {
    const double truncated = std::trunc(number);
    if (!(truncated >= -2147483648.0 && truncated <= 2147483647.0)) return INT32_MIN;
    return static_cast<int32_t>(truncated);
}

}  // namespace

bool Value::ParseNumber(double& out) const {
    if (kind_ != ValueKind::String) return false;
    // The text ends at its first zero byte, as the runtime sees it.
    const char* text = Text().data();
    char* end = nullptr;
    out = std::strtod(text, &end);
    if (end == text) return false;
    if (*end == 'x' || *end == 'X') {
        out = static_cast<double>(std::strtoul(text, &end, 16));
    }
    while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
    return *end == '\0';
}

bool Value::FormatNumber(std::string& out) const {
    const double number = kind_ == ValueKind::Integer ? static_cast<double>(payload_.integer)
                                                      : payload_.number;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.14g", number);
    out = buffer;
    return true;
}

std::string Value::StringOr(const std::string& fallback) const {
    switch (kind_) {
    case ValueKind::String:
        return std::string(Text());
    case ValueKind::Integer:
    case ValueKind::Number: {
        std::string text;
        FormatNumber(text);
        return text;
    }
    case ValueKind::Boolean:
        return payload_.boolean ? "true" : "false";
    default:
        return fallback;
    }
}

int32_t Value::IntegerOr(int32_t fallback) const {
    switch (kind_) {
    case ValueKind::Integer:
        return payload_.integer;
    case ValueKind::Number:
        return TruncateToInteger(payload_.number);
    case ValueKind::String: {
        double number = 0.0;
        return ParseNumber(number) ? TruncateToInteger(number) : fallback;
    }
    default:
        return fallback;
    }
}

double Value::NumberOr(double fallback) const {
    switch (kind_) {
    case ValueKind::Number:
        return payload_.number;
    case ValueKind::Integer:
        return static_cast<double>(payload_.integer);
    case ValueKind::String: {
        double number = 0.0;
        return ParseNumber(number) ? number : fallback;
    }
    default:
        return fallback;
    }
}
