#include "value_notation.h"

#include <cstdio>

namespace {

std::string Escaped(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string NumberText(double number) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", number);
    std::string text = buffer;
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string Notation(const Value& value) {
    switch (value.Kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Boolean: return value.AsBool() ? "true" : "false";
    case ValueKind::Integer: return std::to_string(value.AsInteger());
    case ValueKind::Number: return NumberText(value.AsNumber());
    case ValueKind::String: return "'" + Escaped(value.AsString()) + "'";
    case ValueKind::Array: break;
    }
    std::string indexed;
    for (auto it = value.ElementsBegin(); it != value.ElementsEnd(); ++it) {
        if (!indexed.empty()) indexed += ", ";
        indexed += Notation(*it);
    }
    std::string keyed;
    for (auto it = value.MembersBegin(); it != value.MembersEnd(); ++it) {
        if (!keyed.empty()) keyed += ", ";
        keyed += Escaped(it->first) + ": " + Notation(it->second);
    }
    if (value.Size() > 0 && value.KeyCount() > 0) return "[" + indexed + " | " + keyed + "]";
    if (value.Size() > 0) return "[" + indexed + "]";
    return "{" + keyed + "}";
}
