// Construction, copying, release, kind tests of Value.
#include "value.h"

#include "decode_arena.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

const Value Value::Missing;

Value::Value(bool value) noexcept : kind_(ValueKind::Boolean), payload_{} {
    payload_.boolean = value ? 1 : 0;
}

Value::Value(int32_t value) noexcept : kind_(ValueKind::Integer), payload_{} {
    payload_.integer = value;
}

Value::Value(signed char code) noexcept : Value(static_cast<int32_t>(code)) {}

Value::Value(unsigned char code) noexcept : Value(static_cast<int32_t>(code)) {}

Value::Value(float value) noexcept : Value(static_cast<double>(value)) {}

Value::Value(double value) noexcept : kind_(ValueKind::Number), payload_{} {
    payload_.number = value;
}

Value::Value(const char* text) : Value(text, std::strlen(text)) {}

Value::Value(const char* bytes, size_t length) : kind_(ValueKind::Null), payload_{} {
    SetText(bytes, length, false);
}

Value::Value(const std::string& bytes) : Value(bytes.data(), bytes.size()) {}

Value::Value(std::string&& bytes) : Value(bytes.data(), bytes.size()) {}

Value::Value(const Value& other) : kind_(ValueKind::Null), payload_{} {
    CopyFrom(other);
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // Copy first: the source may live inside this Value's own tree.
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void Value::CopyFrom(const Value& other) {
    // Called on a Null Value; a failed allocation leaves it Null.
    switch (other.kind_) {
    case ValueKind::String: {
        const std::string_view text = other.Text();
        SetText(text.data(), text.size(), true);
        return;
    }
    case ValueKind::Array:
        payload_.array = CopyArray(*other.payload_.array);
        break;
    default:
        payload_ = other.payload_;
        break;
    }
    kind_ = other.kind_;
}

Value::ArrayParts* Value::CopyArray(const ArrayParts& source) {
    // Breadth by work list instead of recursion, so copying never runs out
    // of call stack however deep the tree is. Each pending pair is a source
    // Array and its new, still empty copy. Every member is complete as soon
    // as it is stored (a nested Array starts empty and is filled later), so
    // the copy is a valid tree at every step and a failure can release it
    // like any other.
    struct Pending {
        const ArrayParts* from;
        ArrayParts* to;
    };
    Value copy;
    copy.payload_.array = new ArrayParts(nullptr);  // copies always go to the heap
    copy.kind_ = ValueKind::Array;
    std::vector<Pending> pending{{&source, copy.payload_.array}};
    auto copyMember = [&pending](const Value& from, Value& to) {
        if (from.kind_ != ValueKind::Array) {
            to.CopyFrom(from);
            return;
        }
        to.payload_.array = new ArrayParts(nullptr);
        to.kind_ = ValueKind::Array;
        pending.push_back({from.payload_.array, to.payload_.array});
    };
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        next.to->indexed.reserve(next.from->indexed.size());
        for (const Value& member : next.from->indexed) {
            // Storage was reserved: members stay in place while filled.
            copyMember(member, next.to->indexed.emplace_back());
        }
        if (next.from->keyed == nullptr || next.from->keyed->empty()) continue;
        // Keys come in order: each one goes last, with no search.
        KeyedPart& keyed = next.to->Keyed();
        keyed.Reserve(next.from->keyed->size());
        next.from->keyed->ForEach(
            [&](const KeyedPart::Member& member) { copyMember(member.second, keyed.FindOrAdd(member.first)); });
    }
    ArrayParts* result = copy.payload_.array;
    copy.kind_ = ValueKind::Null;
    copy.payload_ = Payload{};
    return result;
}

void Value::ReleasePayload() noexcept {
    if (kind_ == ValueKind::String) {
        DeleteText(payload_.string);
    } else {
        ReleaseArray(payload_.array);
    }
}

void Value::SetText(const char* bytes, size_t length, bool heap) {
    // Called on a Null Value; a failed allocation leaves it Null.
    static_assert(offsetof(Value, shortStart_) == kShortOffset && kShortOffset + kShortText + 1 == sizeof(Value));
    if (length <= kShortText) {
        char* in = ShortBytes();
        if (length != 0) std::memcpy(in, bytes, length);
        in[length] = '\0';
        shortLength_ = static_cast<uint8_t>(length);
    } else {
        payload_.string = NewText(bytes, length, heap);
        shortLength_ = kInRecord;
    }
    kind_ = ValueKind::String;
}

Value::TextRecord* Value::NewText(const char* bytes, size_t length, bool heap) {
    DecodeArena* arena = heap ? nullptr : ScopedDecodeArena::Current();
    const size_t size = sizeof(TextRecord) + length + 1;
    void* memory = arena != nullptr ? arena->Allocate(size, alignof(TextRecord)) : ::operator new(size);
    auto* text = new (memory) TextRecord{arena, length};
    if (length != 0) std::memcpy(text->Bytes(), bytes, length);
    text->Bytes()[length] = '\0';
    if (arena != nullptr) ScopedDecodeArena::TakeShare();
    return text;
}

void Value::DeleteText(TextRecord* text) noexcept {
    // Arena memory stays with the arena; the share goes.
    if (text->arena != nullptr) {
        text->arena->Release();
    } else {
        ::operator delete(text);
    }
}

Value::ArrayParts* Value::NewArrayParts() {
    DecodeArena* arena = ScopedDecodeArena::Current();
    if (arena == nullptr) return new ArrayParts(nullptr);
    void* memory = arena->Allocate(sizeof(ArrayParts), alignof(ArrayParts));
    auto* parts = new (memory) ArrayParts(arena);
    ScopedDecodeArena::TakeShare();
    return parts;
}

namespace {

// Shares of arena records that a release walk has finished with, given back
// in one step per run of records from the same arena (in a decoded tree,
// all of them) instead of one atomic step each. Giving a share back later
// than its record went is always safe: the arena only lives longer.
class ShareBatch {
public:
    ShareBatch() = default;
    ShareBatch(const ShareBatch&) = delete;
    ShareBatch& operator=(const ShareBatch&) = delete;
    ~ShareBatch() { Flush(); }

    void Drop(DecodeArena* arena) noexcept {
        if (arena != arena_) {
            Flush();
            arena_ = arena;
        }
        ++count_;
    }

private:
    void Flush() noexcept {
        if (count_ != 0) arena_->Release(count_);
        count_ = 0;
    }
    DecodeArena* arena_ = nullptr;
    long count_ = 0;
};

}  // namespace

void Value::ReleaseArray(ArrayParts* root) noexcept {
    // Nested Arrays are detached onto a work list and freed one by one, so
    // releasing a tree never recurses, however deep it is. The list starts
    // in place and moves to the heap only for wide or deep trees. Strings
    // are detached too: one held in place or in an arena has nothing to free
    // (an arena one's share goes with the batch), a heap one is freed at
    // once. So once its members are
    // detached, a parts record owns nothing but its containers' memory; in
    // an arena that memory is the arena's, and the record is simply left
    // there with its share given back, without a destructor walk.
    constexpr size_t kInlinePending = 32;
    ArrayParts* inlinePending[kInlinePending];
    size_t inlineCount = 0;
    std::vector<ArrayParts*> morePending;
    ShareBatch shares;
    ArrayParts* parts = root;
    while (parts != nullptr) {
        auto detach = [&](Value& member) {
            if (member.kind_ == ValueKind::String) {
                if (member.shortLength_ == kInRecord) {
                    if (DecodeArena* arena = member.payload_.string->arena) {
                        shares.Drop(arena);
                    } else {
                        DeleteText(member.payload_.string);
                    }
                }
                member.kind_ = ValueKind::Null;
                return;
            }
            if (member.kind_ != ValueKind::Array) return;
            if (inlineCount < kInlinePending) {
                inlinePending[inlineCount++] = member.payload_.array;
                member.kind_ = ValueKind::Null;
                return;
            }
            PendOnHeap(morePending, member);
        };
        for (Value& member : parts->indexed) detach(member);
        if (parts->keyed != nullptr) parts->keyed->ForEach([&](KeyedPart::Member& entry) { detach(entry.second); });
        if (DecodeArena* arena = parts->Arena()) {
            shares.Drop(arena);
        } else {
            delete parts;
        }
        if (!morePending.empty()) {
            parts = morePending.back();
            morePending.pop_back();
        } else if (inlineCount != 0) {
            parts = inlinePending[--inlineCount];
        } else {
            parts = nullptr;
        }
    }
}

void Value::PendOnHeap(std::vector<ArrayParts*>& pending, Value& member) noexcept {
    try {
        pending.push_back(member.payload_.array);
        member.kind_ = ValueKind::Null;
    } catch (...) {
        // No room for the work list: release this subtree in place.
        member.Clear();
    }
}

bool Value::IsStringLike() const noexcept {
    return kind_ == ValueKind::String || kind_ == ValueKind::Integer || kind_ == ValueKind::Number;
}

bool Value::IsNumeric() const {
    switch (kind_) {
    case ValueKind::Integer:
    case ValueKind::Number:
        return true;
    case ValueKind::String: {
        double ignored = 0.0;
        return ParseNumber(ignored);
    }
    default:
        return false;
    }
}

const char* Value::KindName() const noexcept {
    switch (kind_) {
    case ValueKind::Null: return "null";
    case ValueKind::Boolean: return "boolean";
    case ValueKind::Integer: return "integer";
    case ValueKind::Number: return "number";
    case ValueKind::String: return "string";
    case ValueKind::Array: return "array";
    }
    return "null";
}

std::string_view Value::Text() const noexcept {
    // The empty view of other kinds still points at a zero byte.
    if (kind_ != ValueKind::String) return std::string_view("", 0);
    if (shortLength_ != kInRecord) return std::string_view(ShortBytes(), shortLength_);
    return std::string_view(payload_.string->Bytes(), payload_.string->length);
}

bool Value::AsBool() const noexcept {
    return kind_ == ValueKind::Boolean && payload_.boolean != 0;
}
