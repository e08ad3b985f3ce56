// The module's dynamic value: Null, Boolean, Integer, Number, String, and an
// Array kind that holds an indexed part and a keyed part at the same time.
//
// Layout: a Value is 16 bytes, its kind and its payload: a scalar, the
// bytes of a String of up to kShortText bytes themselves, or a pointer to
// the record of a longer String (its length and bytes) or of an Array. An
// Array's record is 32 bytes: its indexed part (module/value/indexed_elements.h)
// and a pointer to its keyed part (module/value/keyed_members.h), which is
// made with the first key. Records live on the heap, or in the decode arena
// open on the thread when they were made (module/value/decode_arena.h), of
// which each then holds one share; an Array's parts take their memory from
// where its record is. Copies go to the heap; releasing or copying a tree
// walks it with a work list, never recursing, however deep it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "decode_arena.h"
#include "indexed_elements.h"
#include "keyed_members.h"

// Kind ids are part of the interface: callers compare against them.
enum class ValueKind : int32_t {
    Null = 0,
    Boolean = 1,
    Integer = 2,
    Number = 3,
    String = 4,
    Array = 5,
};

// Threads and ownership: a Value owns its whole tree and copies deeply. It
// is not thread-safe, not even for reading: At and Get are non-const and
// grow an Array by the member they look up (Find is the lookup that leaves
// it as it is). In the module every Value lives
// on the window thread (the thread that loaded it) within one dispatch.
class Value {
public:
    // Keys in byte order (module/value/keyed_members.h); transparent: lookups take
    // any std::string_view.
    using KeyOrder = ::KeyOrder;
    // Keyed members never move, so references to them survive insertions;
    // elements move when the indexed part grows, as in a std::vector. Both
    // parts take their memory from the heap, or from a decode's arena for
    // Arrays a decode builds (module/value/decode_arena.h). An Array gets
    // its keyed part with its first key: one without keys pays a pointer.
    using KeyedPart = KeyedMembers;
    using IndexedPart = IndexedElements;

    // The largest count the indexed part may reach: Size reports it as a
    // signed 32-bit number.
    static constexpr uint32_t kMaxElements = IndexedElements::kMaxCount;

    // Shared Null returned by At and Get for a Value that is not an Array.
    static const Value Missing;

    constexpr Value() noexcept : kind_(ValueKind::Null), payload_{} {}
    Value(bool value) noexcept;
    Value(int32_t value) noexcept;
    Value(signed char code) noexcept;
    Value(unsigned char code) noexcept;
    Value(float value) noexcept;
    Value(double value) noexcept;
    Value(const char* text);
    Value(const char* bytes, size_t length);
    Value(const std::string& bytes);
    Value(std::string&& bytes);

    Value(const Value& other);
    Value(Value&& other) noexcept : kind_(ValueKind::Null), payload_{} { MoveFrom(other); }
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            // Detach the source before releasing this Value, which may own it.
            Value taken(std::move(other));
            Clear();
            MoveFrom(taken);
        }
        return *this;
    }
    ~Value() { Clear(); }

    // Releases the payload and makes the Value Null. Scalars and Strings
    // held in place own nothing: only the others leave this inline path.
    void Clear() noexcept {
        if (kind_ == ValueKind::Array || (kind_ == ValueKind::String && shortLength_ == kInRecord)) {
            ReleasePayload();
        }
        kind_ = ValueKind::Null;
        payload_ = Payload{};
    }

    // Kind tests.
    ValueKind Kind() const noexcept { return kind_; }
    bool IsNull() const noexcept { return kind_ == ValueKind::Null; }
    bool IsBool() const noexcept { return kind_ == ValueKind::Boolean; }
    bool IsArray() const noexcept { return kind_ == ValueKind::Array; }
    bool IsStringLike() const noexcept;
    bool IsNumeric() const;
    const char* KindName() const noexcept;

    // Readers with the fixed fallbacks false, 0, 0.0 and "".
    bool AsBool() const noexcept;
    int32_t AsInteger() const { return IntegerOr(0); }
    double AsNumber() const { return NumberOr(0.0); }
    float AsFloat() const { return static_cast<float>(NumberOr(0.0)); }
    std::string AsString() const { return StringOr(std::string()); }

    // The String payload itself, or an empty view for other kinds: for
    // readers that must not copy. The view holds every byte, zero bytes
    // included, and a zero byte always follows its last one
    // (data()[size()] == '\0'), so data() is also the NUL-terminated text.
    // Valid until the Value changes, moves or goes (up to kShortText bytes
    // are held inside the Value itself).
    std::string_view Text() const noexcept;
    static constexpr size_t kShortText = 13;

    // Conversions between the scalar kinds.
    bool ParseNumber(double& out) const;        // String payload as a number
    bool FormatNumber(std::string& out) const;  // Integer or Number as "%.14g"
    std::string StringOr(const std::string& fallback) const;
    int32_t IntegerOr(int32_t fallback) const;
    double NumberOr(double fallback) const;

    // Counts; 0 for a Value that is not an Array.
    int32_t Size() const noexcept;
    uint32_t KeyCount() const noexcept;

    // Write access: a Value that is not an Array becomes an empty Array,
    // then the member is created (Null) when absent. Element throws
    // std::length_error, changing nothing, when position + 1 would exceed
    // kMaxElements.
    Value& Element(uint32_t position);
    Value& Member(std::string_view key);
    Value& Member(const char* key) { return Member(std::string_view(key)); }
    Value& Member(const std::string& key) { return Member(std::string_view(key)); }
    // Member adds a key that orders after every key present at the end with
    // one comparison, so filling members in key order costs no search. This
    // makes the Value an Array, then room for count more members added so
    // (an object of known width allocates its keyed part once).
    void ReserveMembers(size_t count);
    // For decoders whose keys come out of order (an object read in text
    // order): AppendMember adds a member of key after the members present,
    // without looking for the key, which leaves the keyed part out of order,
    // and perhaps holding a key twice, until OrderMembers. Between the two,
    // only AppendMember may touch the keyed part. OrderMembers sorts the
    // members by key and keeps the last member of each repeated key. Both
    // make the Value an Array first.
    Value& AppendMember(std::string_view key);
    void OrderMembers();

    // Lookup that changes nothing: the member of key, or null when the
    // Value is not an Array or holds no such key. Inserts nothing and
    // allocates nothing; the pointer is valid while the member is (keyed
    // members never move, see KeyedPart). Not between AppendMember and
    // OrderMembers. The non-const form lets a caller move the member out.
    const Value* Find(std::string_view key) const noexcept;
    Value* Find(std::string_view key) noexcept {
        return const_cast<Value*>(static_cast<const Value&>(*this).Find(key));
    }

    // Read access: Missing for a Value that is not an Array; on an Array the
    // member is created when absent, exactly as by Element and Member.
    const Value& At(uint32_t position);
    const Value& Get(std::string_view key);
    const Value& Get(const char* key) { return Get(std::string_view(key)); }
    const Value& Get(const std::string& key) { return Get(std::string_view(key)); }

    // Turns the Value into an empty Array unless it is one already.
    IndexedPart& MakeArray();

    // Iteration; valid only on an Array (test IsArray first). Elements are
    // a contiguous run (the iterators are pointers).
    KeyedPart::iterator MembersBegin() noexcept { return HasKeys() ? parts_()->keyed->begin() : KeyedPart::iterator(); }
    KeyedPart::iterator MembersEnd() noexcept { return HasKeys() ? parts_()->keyed->end() : KeyedPart::iterator(); }
    KeyedPart::const_iterator MembersBegin() const noexcept {
        return HasKeys() ? parts_()->keyed->begin() : KeyedPart::const_iterator();
    }
    KeyedPart::const_iterator MembersEnd() const noexcept {
        return HasKeys() ? parts_()->keyed->end() : KeyedPart::const_iterator();
    }
    // Calls visit(const KeyedPart::Member&) for every keyed member in key
    // order, on an Array (nothing on any other kind): cheaper than the
    // iterators in a hot loop.
    template <typename Visit>
    void ForEachMember(Visit&& visit) const {
        if (kind_ == ValueKind::Array && parts_()->keyed != nullptr) {
            static_cast<const KeyedPart&>(*parts_()->keyed).ForEach(visit);
        }
    }
    IndexedPart::iterator ElementsBegin() noexcept { return parts_()->indexed.begin(); }
    IndexedPart::iterator ElementsEnd() noexcept { return parts_()->indexed.end(); }
    IndexedPart::const_iterator ElementsBegin() const noexcept { return parts_()->indexed.begin(); }
    IndexedPart::const_iterator ElementsEnd() const noexcept { return parts_()->indexed.end(); }

private:
    // A String payload of more than kShortText bytes: a length, then the
    // bytes and a zero byte after them, in one allocation on the heap
    // (arena null) or in a decode's arena, of which it then holds one share.
    struct TextRecord {
        DecodeArena* arena;
        size_t length;
        char* Bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
        const char* Bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    };
    // A new record holding a copy of the bytes: in this thread's open decode
    // arena, if any, or (heap true) always on the heap.
    static TextRecord* NewText(const char* bytes, size_t length, bool heap = false);
    static void DeleteText(TextRecord* text) noexcept;

    // Placed on the heap (arena null) or in a decode's arena, of which it
    // then holds one share; its parts take their memory from the same
    // place. 32 bytes: the keyed part is made with the first key.
    struct ArrayParts {
        explicit ArrayParts(DecodeArena* arena) noexcept : indexed(arena) {}
        // Only heap records are destroyed (see ReleaseArray).
        ~ArrayParts() { delete keyed; }
        ArrayParts(const ArrayParts&) = delete;
        ArrayParts& operator=(const ArrayParts&) = delete;
        DecodeArena* Arena() const noexcept { return indexed.arena(); }
        KeyedPart& Keyed() {
            if (keyed == nullptr) keyed = KeyedPart::Create(Arena());
            return *keyed;
        }
        IndexedPart indexed;
        KeyedPart* keyed = nullptr;
    };
    // A new empty record: in this thread's open decode arena, if any.
    static ArrayParts* NewArrayParts();

    ArrayParts* parts_() const noexcept { return payload_.array; }
    bool HasKeys() const noexcept { return parts_()->keyed != nullptr; }
    void CopyFrom(const Value& other);
    static ArrayParts* CopyArray(const ArrayParts& source);
    void MoveFrom(Value& other) noexcept {
        // Every member is plain data: the Value moves as its 16 bytes.
        std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
        other.kind_ = ValueKind::Null;
        other.payload_ = Payload{};
    }
    // A String's bytes held in place, from byte 2 to 15 of the Value (over
    // shortStart_ and payload_): the object's own storage, read as bytes.
    char* ShortBytes() noexcept { return reinterpret_cast<char*>(this) + kShortOffset; }
    const char* ShortBytes() const noexcept { return reinterpret_cast<const char*>(this) + kShortOffset; }
    void SetText(const char* bytes, size_t length, bool heap);
    // Releases the record of an Array or of a String not held in place.
    void ReleasePayload() noexcept;
    static void ReleaseArray(ArrayParts* parts) noexcept;
    // ReleaseArray's step for a nested Array beyond its in-place work list:
    // onto the heap list, or released at once when the list cannot grow.
    static void PendOnHeap(std::vector<ArrayParts*>& pending, Value& member) noexcept;

    // A ValueKind in one byte; converts to and from ValueKind.
    class KindByte {
    public:
        constexpr KindByte(ValueKind kind) noexcept : kind_(static_cast<uint8_t>(kind)) {}
        constexpr operator ValueKind() const noexcept { return static_cast<ValueKind>(kind_); }

    private:
        uint8_t kind_;
    };
    static constexpr uint8_t kInRecord = 0xFF;
    static constexpr size_t kShortOffset = 2;

    // 16 bytes: the kind; for a String, its length when its bytes are held
    // in place (from byte 2 on, with a zero byte after them), or kInRecord
    // when they are in a TextRecord; the payload (a scalar, or the pointer
    // to a String's or an Array's record) in the last 8.
    KindByte kind_ = ValueKind::Null;
    uint8_t shortLength_ = 0;
    char shortStart_[6] = {};
    alignas(8) union Payload {
        uint8_t boolean;
        int32_t integer;
        double number;
        TextRecord* string;
        ArrayParts* array;
    } payload_;
};

static_assert(std::is_standard_layout_v<Value> && sizeof(Value) == 16);

// The indexed part's members that need Value complete, in line.
inline IndexedElements::iterator IndexedElements::end() noexcept { return data_ + size_; }
inline IndexedElements::const_iterator IndexedElements::end() const noexcept { return data_ + size_; }
inline Value& IndexedElements::operator[](size_t position) noexcept { return data_[position]; }
inline const Value& IndexedElements::operator[](size_t position) const noexcept { return data_[position]; }

template <typename... Arguments>
Value& IndexedElements::emplace_back(Arguments&&... arguments) {
    if (size_ != capacity_) {
        Value* made = new (data_ + size_) Value(std::forward<Arguments>(arguments)...);
        ++size_;
        return *made;
    }
    // The new element is made in the new storage before the others move
    // there, so the arguments may be elements, and a failure changes nothing.
    const size_t capacity = GrownCapacity(size_t{size_} + 1);
    Value* storage = NewStorage(capacity);
    Value* made;
    try {
        made = new (storage + size_) Value(std::forward<Arguments>(arguments)...);
    } catch (...) {
        FreeStorage(storage);
        throw;
    }
    Adopt(storage, capacity);
    ++size_;
    return *made;
}

inline void IndexedElements::push_back(Value&& value) { emplace_back(std::move(value)); }
inline void IndexedElements::push_back(const Value& value) { emplace_back(value); }

// A member's record: this, then its key's bytes and a zero byte. The key
// comes first, at the record's start, so the bytes are found from it.
struct KeyedMembers::Member {
    const MemberKey first;
    Value second;
};
static_assert(std::is_standard_layout_v<KeyedMembers::Member> && offsetof(KeyedMembers::Member, first) == 0);

inline const char* MemberKey::data() const noexcept {
    return reinterpret_cast<const char*>(reinterpret_cast<const KeyedMembers::Member*>(this) + 1);
}

// The keyed part's record making and its common lookup, in line: both need
// Member complete.
inline KeyedMembers::Member* KeyedMembers::NewMember(std::string_view key) {
    if (key.size() > SIZE_MAX - sizeof(Member) - 1) throw std::length_error("KeyedMembers: key too long");
    if (count_ == UINT32_MAX) throw std::length_error("KeyedMembers: too many members");
    void* memory = Allocate(sizeof(Member) + key.size() + 1, alignof(Member));
    auto* member = new (memory) Member{MemberKey(key.size()), Value()};
    char* bytes = const_cast<char*>(member->first.data());
    if (!key.empty()) std::memcpy(bytes, key.data(), key.size());
    bytes[key.size()] = '\0';
    return member;
}

inline Value& KeyedMembers::FindOrAdd(std::string_view key) {
    // The common case first, kept small: a key after the last one, with
    // room in the last run (the store cannot fail once the member exists).
    // Only the first run can be empty, while the part is.
    Run& last = runs_[runCount_ - 1];
    if (last.size < last.capacity && (last.size == 0 || KeyOrder()(last.members[last.size - 1]->first, key))) {
        Member* member = NewMember(key);
        last.members[last.size++] = member;
        ++count_;
        return member->second;
    }
    return FindOrInsert(key);
}
