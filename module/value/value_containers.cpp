// Member access of Array Values: the indexed part and the keyed part.
#include "value.h"

#include <stdexcept>

int32_t Value::Size() const noexcept {
    return kind_ == ValueKind::Array ? static_cast<int32_t>(payload_.array->indexed.size()) : 0;
}

uint32_t Value::KeyCount() const noexcept {
    // The kind test must stay first: HasKeys follows the payload as an Array pointer, which other
    // kinds do not hold.
    return kind_ == ValueKind::Array && HasKeys() ? static_cast<uint32_t>(payload_.array->keyed->size()) : 0;
}

Value::IndexedPart& Value::MakeArray() {
    if (kind_ != ValueKind::Array) {
        // Made before Clear, so a failed allocation throws with the old payload still intact.
        ArrayParts* parts = NewArrayParts();
        Clear();
        payload_.array = parts;
        kind_ = ValueKind::Array;
    }
    return payload_.array->indexed;
}

Value& Value::Element(uint32_t position) {
    // Checked before anything changes: position + 1 must be a count the
    // indexed part can hold.
    if (position >= kMaxElements) {
        throw std::length_error("Value::Element: position beyond the largest count");
    }
    IndexedPart& indexed = MakeArray();
    // Grows to include position: on an Array of 2 elements, Element(4) makes the size 5. Growth
    // may move the elements, ending references to them.
    if (indexed.size() <= position) indexed.resize(static_cast<size_t>(position) + 1);
    return indexed[position];
}

Value& Value::Member(std::string_view key) {
    // Converting a String releases its bytes, so key must not view this Value's own text.
    if (kind_ != ValueKind::Array) MakeArray();
    return payload_.array->Keyed().FindOrAdd(key);
}

void Value::ReserveMembers(size_t count) {
    if (kind_ != ValueKind::Array) MakeArray();
    // A zero count leaves an Array without keys with no keyed part allocated.
    if (count != 0) payload_.array->Keyed().Reserve(count);
}

Value& Value::AppendMember(std::string_view key) {
    if (kind_ != ValueKind::Array) MakeArray();
    return payload_.array->Keyed().Append(key);
}

void Value::OrderMembers() {
    if (kind_ != ValueKind::Array) MakeArray();
    // Without keys there is nothing to sort, yet the Value has still become an Array.
    if (HasKeys()) payload_.array->keyed->Order();
}

const Value* Value::Find(std::string_view key) const noexcept {
    if (kind_ != ValueKind::Array || !HasKeys()) return nullptr;
    return static_cast<const KeyedPart&>(*parts_()->keyed).Find(key);
}

const Value& Value::At(uint32_t position) {
    if (kind_ != ValueKind::Array) return Missing;
    // At(9) on an empty Array leaves Size() at 10.
    return Element(position);
}

const Value& Value::Get(std::string_view key) {
    if (kind_ != ValueKind::Array) return Missing;
    return Member(key);
}
