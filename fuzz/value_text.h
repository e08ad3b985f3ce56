// A text that tells every Value apart, for comparing Values in the fuzz
// targets: kinds, exact numbers, string bytes, members in order.
#pragma once

#include <cstdio>
#include <string>

#include "value.h"

inline std::string ValueText(const Value& value) {
    switch (value.Kind()) {
    case ValueKind::Null:
        return "null";
    case ValueKind::Boolean:
        return value.AsBool() ? "true" : "false";
    case ValueKind::Integer:
        return "i:" + std::to_string(value.AsInteger());
    case ValueKind::Number: {
        char text[64];
        std::snprintf(text, sizeof text, "f:%a", value.AsNumber());
        return text;
    }
    case ValueKind::String: {
        const std::string bytes = value.AsString();
        return "s" + std::to_string(bytes.size()) + ":" + bytes;
    }
    case ValueKind::Array:
        break;
    }
    std::string text = "[";
    for (auto it = value.ElementsBegin(); it != value.ElementsEnd(); ++it) text += ValueText(*it) + ",";
    text += "|";
    for (auto it = value.MembersBegin(); it != value.MembersEnd(); ++it)
        text += std::to_string(it->first.size()) + ":" + std::string(it->first) + "=" + ValueText(it->second) + ",";
    return text + "]";
}
