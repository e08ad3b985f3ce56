// Value to JSON text: a json-c tree mirrors the Value and json-c prints it.
// Building and printing the tree recurse once per level, so a Value nested
// deeper than kMaxJsonDepth levels is refused first, by a walk that keeps
// its own stack.
#include <json-c/json.h>

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "json_codec.h"

namespace {

// Deepest nesting written; a top-level Array is level 1. The same bound as
// the XML writer's.
constexpr int kMaxJsonDepth = 256;

bool FitsDepth(const Value& top) {
    std::vector<std::pair<const Value*, int>> pending{{&top, 1}};
    while (!pending.empty()) {
        const auto [value, level] = pending.back();
        pending.pop_back();
        if (!value->IsArray()) continue;
        if (level > kMaxJsonDepth) return false;
        for (auto it = value->ElementsBegin(); it != value->ElementsEnd(); ++it) {
            if (it->IsArray()) pending.emplace_back(&*it, level + 1);
        }
        for (auto it = value->MembersBegin(); it != value->MembersEnd(); ++it) {
            if (it->second.IsArray()) pending.emplace_back(&it->second, level + 1);
        }
    }
    return true;
}

}  // namespace

std::string JsonCodec::Encode(const Value& value) const {
    if (!FitsDepth(value)) return std::string();
    json_object* root = ToJson(value);
    if (root == nullptr) return std::string();
    // The printed text belongs to the tree: copy it before the release.
    std::string text = json_object_to_json_string(root);
    json_object_put(root);
    return text;
}

json_object* JsonCodec::ToJson(const Value& value) const {
    switch (value.Kind()) {
    case ValueKind::Null:
        return nullptr;
    case ValueKind::Boolean:
        return json_object_new_boolean(value.AsBool() ? 1 : 0);
    case ValueKind::Integer:
        return json_object_new_int(value.AsInteger());
    case ValueKind::Number: {
        // Written as an integer only within 1e-06 of its truncation, which
        // keeps 2.9999999 a double and turns 3.0000001 into 3.
        const double number = value.AsNumber();
        const int32_t truncated = value.AsInteger();
        if (std::fabs(number - truncated) < 1e-06) return json_object_new_int(truncated);
        return json_object_new_double(number);
    }
    case ValueKind::String:
        // The text up to its first zero byte, read in place.
        return json_object_new_string(value.Text().data());
    case ValueKind::Array:
        break;
    }

    const int32_t size = value.Size();
    if (value.KeyCount() == 0 && size > 0) {
        json_object* array = json_object_new_array_ext(size);
        for (auto it = value.ElementsBegin(); it != value.ElementsEnd(); ++it) {
            json_object_array_add(array, ToJson(*it));
        }
        return array;
    }
    // Keyed members first in key order, then positions as decimal names; a
    // position replaces a keyed member of the same name.
    json_object* object = json_object_new_object();
    for (auto it = value.MembersBegin(); it != value.MembersEnd(); ++it) {
        json_object_object_add(object, it->first.c_str(), ToJson(it->second));
    }
    int32_t position = 0;
    for (auto it = value.ElementsBegin(); it != value.ElementsEnd(); ++it, ++position) {
        char name[16];
        std::snprintf(name, sizeof name, "%d", position);
        json_object_object_add(object, name, ToJson(*it));
    }
    return object;
}
