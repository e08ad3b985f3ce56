// JSON text to Value through json-c's tree: json-c parses, the tree is
// converted node by node. The reader's reference: the one-pass reader
// (json_reader.cpp) gives the same verdict and Value for every text, and
// hands the texts it does not take itself to this one.
#include <json-c/json.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "c_locale_scope.h"
#include "json_tree_reader.h"

namespace {

// One spare tokener, reused from decode to decode: a new tokener costs an
// allocation of its whole parse stack, a large share of a small document's
// decode. It is taken and given back atomically, so decodes on several
// threads stay safe (each one then simply makes its own).
//
// Only a tokener whose last parse read a complete value is kept: after an
// unfinished or failed parse it may still hold state that json_tokener_reset
// does not clear (half of a UTF-16 surrogate pair, for one), which would
// change how the next document reads. Such a tokener is freed instead.
class TokenerCache {
public:
    ~TokenerCache() { Free(spare_.exchange(nullptr)); }

    json_tokener* Take() {
        json_tokener* tokener = spare_.exchange(nullptr);
        if (tokener == nullptr) return json_tokener_new();
        json_tokener_reset(tokener);
        return tokener;
    }
    void Give(json_tokener* tokener) {
        if (json_tokener_get_error(tokener) != json_tokener_success) {
            Free(tokener);
            return;
        }
        Free(spare_.exchange(tokener));
    }

private:
    static void Free(json_tokener* tokener) {
        if (tokener != nullptr) json_tokener_free(tokener);
    }
    std::atomic<json_tokener*> spare_{nullptr};
};

TokenerCache& Tokeners() {
    static TokenerCache cache;
    return cache;
}

}  // namespace

namespace {

// json-c reports no shortage of memory of its own: a parse it cut short
// for want of memory reads as text it could not parse.
DecodeStatus StatusOf(json_tokener_error error) {
    switch (error) {
    case json_tokener_success: return DecodeStatus::Ok;  // "null" reads as no object, without an error
    case json_tokener_error_depth: return DecodeStatus::TooDeep;
    default: return DecodeStatus::NotDocument;
    }
}

}  // namespace

namespace {

// Integers within 32 bits stay Integers; wider ones (timestamps in
// milliseconds, for instance) keep their value as a Number instead of being
// clamped to the 32-bit range.
void ReadInteger(json_object* node, Value& out) {
    const int64_t number = json_object_get_int64(node);
    if (number >= INT32_MIN && number <= INT32_MAX) {
        out = Value(static_cast<int32_t>(number));
    } else {
        out = Value(json_object_get_double(node));
    }
}

// A member of a JSON object on its way into the keyed part. Trivial, so
// that an array of them costs nothing until it is filled.
struct MemberEntry {
    const char* name;
    size_t length;
    json_object* value;
    std::string_view Name() const noexcept { return std::string_view(name, length); }
};

void ToValue(json_object* node, Value& out) {
    // out is Null: each node is built in its final place, members straight
    // into their slots, without a temporary Value to move.
    if (node == nullptr) return;
    switch (json_object_get_type(node)) {
    case json_type_boolean:
        out = Value(json_object_get_boolean(node) != 0);
        return;
    case json_type_double:
        out = Value(json_object_get_double(node));
        return;
    case json_type_int:
        ReadInteger(node, out);
        return;
    case json_type_string: {
        // Up to the first zero byte (json-c keeps a \u0000 inside), the
        // reader's rule for text; json-c knows the length, so no strlen.
        const char* text = json_object_get_string(node);
        const size_t length = static_cast<size_t>(json_object_get_string_len(node));
        const void* zero = std::memchr(text, '\0', length);
        out = Value(text, zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - text) : length);
        return;
    }
    case json_type_object: {
        // Only a first member makes the result an Array: {} reads as Null.
        // The members go in sorted by name, each after the last, so the
        // keyed part is filled without a search per member. json-c keeps
        // one entry per name (the last value of a repeated one), so each
        // slot is new; a name already present would still get the new value.
        const size_t count = static_cast<size_t>(json_object_object_length(node));
        if (count == 0) return;
        constexpr size_t kInlineMembers = 16;
        MemberEntry inlineEntries[kInlineMembers];
        std::vector<MemberEntry> moreEntries;
        MemberEntry* entries = inlineEntries;
        if (count > kInlineMembers) {
            moreEntries.resize(count);
            entries = moreEntries.data();
        }
        size_t filled = 0;
        json_object_object_foreach(node, name, member) {
            if (filled == count) break;
            entries[filled++] = MemberEntry{name, std::strlen(name), member};
        }
        std::sort(entries, entries + filled, [order = Value::KeyOrder()](const MemberEntry& a, const MemberEntry& b) {
            return order(a.Name(), b.Name());
        });
        out.ReserveMembers(filled);
        for (size_t i = 0; i < filled; ++i) {
            Value& slot = out.Member(entries[i].Name());
            if (!slot.IsNull()) slot.Clear();
            ToValue(entries[i].value, slot);
        }
        return;
    }
    case json_type_array: {
        const size_t length = json_object_array_length(node);
        if (length == 0) return;
        // Sized once; elements stay in place while they are filled.
        Value::IndexedPart& elements = out.MakeArray();
        elements.resize(length);
        for (size_t i = 0; i < length; ++i) ToValue(json_object_array_get_idx(node, i), elements[i]);
        return;
    }
    case json_type_null:
        return;
    }
}

}  // namespace

DecodeStatus ReadJsonTree(const char* data, int32_t length, Value& out) {
    if (data == nullptr) return DecodeStatus::NotDocument;
    // One parse with json-c's default tokener: not strict, nesting limit 32.
    // The first complete value wins; anything after it is ignored.
    json_tokener* tokener = Tokeners().Take();
    if (tokener == nullptr) return DecodeStatus::OutOfMemory;
    json_object* root;
    json_tokener_error error;
    {
        CLocaleScope inC;
        root = json_tokener_parse_ex(tokener, data, length);
        error = json_tokener_get_error(tokener);
    }
    Tokeners().Give(tokener);
    if (root == nullptr) return StatusOf(error);
    struct TreeRelease {
        json_object* root;
        ~TreeRelease() { json_object_put(root); }
    } release{root};
    try {
        ToValue(root, out);
    } catch (const std::bad_alloc&) {
        out.Clear();
        return DecodeStatus::OutOfMemory;
    }
    return DecodeStatus::Ok;
}
