#include "xml_codec.h"

XmlCodec& XmlCodec::Instance() {
    static XmlCodec instance;
    return instance;
}

namespace {

// White space around an integer: space and tab to carriage return, nothing
// else (in particular no byte of 0x80 or above).
bool IsIntegerSpace(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }

}  // namespace

bool XmlCodec::ParseInteger(const char* text, int32_t& out) {
    out = 0;
    if (text == nullptr || *text == '\0') return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (IsIntegerSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint32_t base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    uint32_t magnitude = 0;
    for (;; ++p) {
        uint32_t digit;
        if (*p >= '0' && *p <= '9') {
            digit = *p - '0';
        } else if (base == 16 && *p >= 'a' && *p <= 'f') {
            digit = *p - 'a' + 10;
        } else if (base == 16 && *p >= 'A' && *p <= 'F') {
            digit = *p - 'A' + 10;
        } else {
            break;
        }
        // Checked before multiplying, so the magnitude never wraps.
        if (magnitude > (0x7FFFFFFFu - digit) / base) return false;
        magnitude = magnitude * base + digit;
    }
    while (IsIntegerSpace(*p)) ++p;
    if (*p != '\0') return false;
    const int32_t value = static_cast<int32_t>(magnitude);
    out = negative ? -value : value;
    return true;
}
