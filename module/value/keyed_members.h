// The keyed part of an Array Value: members ordered by key, each placed on
// its own so that it never moves.
//
// A member is one record: its key's length, its Value, then the key's bytes
// and a zero byte. The order is kept in runs of pointers to the records.
// Each run is sorted, holds at most kRunMax pointers and, but for the first
// one while the part is empty, at least one; every key of a run orders
// before every key of the next run. Finding a key is a binary search over
// the runs' last keys, then one inside the run. A key that orders after
// every key present is checked first, with one comparison, and goes at the
// end: decoders fill members in key order, and a full last run is then
// followed by a new one, moving nothing. Any other new key is inserted into
// its run, moving the pointers after it; a full run first splits in halves.
// So an insertion moves at most kRunMax pointers, plus, at a split, one run
// entry per kRunMax / 2 members: wide objects built out of order (an XML
// element with many distinct child names, say) cost about what a balanced
// tree does up to a million members, while a small object is one short
// array walked in order. Members are never removed one by one: the whole
// part goes at once.
//
// Size: the part is 40 bytes with its first run inside it (an Array makes
// its part with its first key only), plus 8 bytes per member for its
// pointer; the runs array of a part with more than one run holds the next
// power of two at or above their count.
//
// Threads and ownership: the part owns its members, and the records and
// runs come from the arena given at construction (or the heap, for null),
// so nothing of a part in an arena lives outside it but what its members'
// Values own. A part in an arena is never destroyed: its Array's release
// detaches the members' Values and leaves the rest to the arena. Not
// thread-safe. References to members stay valid until the part goes;
// iterators are invalidated by any insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <type_traits>

class Value;
class DecodeArena;

// Keys in byte order: bytes compare as unsigned values over the full length,
// zero bytes included, and a prefix comes before its extensions (the order
// of std::string's comparison through char_traits<char>). Keys whose
// common length is short, as most are, are compared in line, byte by byte,
// without a call.
struct KeyOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        const size_t common = a.size() < b.size() ? a.size() : b.size();
        if (common > kInLineBytes) return a < b;
        for (size_t i = 0; i < common; ++i) {
            if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        }
        return a.size() < b.size();
    }
    static constexpr size_t kInLineBytes = 16;
};

// A member's key, inside the member's record: its length; the bytes (every
// one, zero bytes included, with a zero byte after the last) follow the
// record. It exists only there, so it is neither copied nor assigned: take
// it by reference, or as a std::string_view.
class MemberKey {
public:
    MemberKey(const MemberKey&) = delete;
    MemberKey& operator=(const MemberKey&) = delete;

    const char* data() const noexcept;  // in line, with Value (module/value/value.h)
    size_t size() const noexcept { return size_; }
    // The key as NUL-terminated text (ending at its first zero byte).
    const char* c_str() const noexcept { return data(); }
    operator std::string_view() const noexcept { return std::string_view(data(), size_); }
    friend bool operator==(const MemberKey& key, std::string_view other) noexcept {
        return std::string_view(key) == other;
    }

private:
    friend class KeyedMembers;
    explicit MemberKey(size_t size) noexcept : size_(size) {}
    size_t size_;
};

class KeyedMembers {
public:
    // A key and its Value: { MemberKey first; Value second; }, defined with
    // Value (module/value/value.h).
    struct Member;

    // The most pointers a run holds.
    static constexpr uint32_t kRunMax = 512;

    // A new empty part in arena, or on the heap (null). Throws
    // std::bad_alloc. A heap part goes with delete.
    static KeyedMembers* Create(DecodeArena* arena);
    ~KeyedMembers();
    KeyedMembers(const KeyedMembers&) = delete;
    KeyedMembers& operator=(const KeyedMembers&) = delete;

    size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }

    // The member of key, added (Null) when absent. Throws std::bad_alloc,
    // or std::length_error for a key of no representable record or a
    // member beyond UINT32_MAX, changing nothing. In line, with Value
    // (module/value/value.h).
    Value& FindOrAdd(std::string_view key);
    // The member of key, or null when absent; adds nothing, allocates
    // nothing. Not while the part is out of order (between Append and
    // Order).
    const Value* Find(std::string_view key) const noexcept;

    // Room for count more members added after every key present, so that
    // filling an object of known width allocates its run once.
    void Reserve(size_t count);

    // For a decoder whose keys come out of order: a new member of key after
    // every member present, whatever its key, without a search. The part is
    // then out of order, and may hold a key twice, until Order() is called;
    // meanwhile only Append, Order, size and the part's release may be used.
    // Throws as FindOrAdd, changing nothing.
    Value& Append(std::string_view key);
    // Puts the members into key order, stably, and keeps the last member of
    // each repeated key, deleting the ones before it. Sorts pointers only:
    // no member moves. Throws std::bad_alloc, changing nothing.
    void Order();

private:
    struct Run {
        Member** members;
        uint32_t size;
        uint32_t capacity;
    };

public:
    // Forward iteration in key order, yielding Member&.
    template <bool Const>
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Member;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const Member&, Member&>;
        using pointer = std::conditional_t<Const, const Member*, Member*>;

        Iterator() = default;
        // A mutable iterator converts to a constant one.
        template <bool OtherConst, typename = std::enable_if_t<Const && !OtherConst>>
        Iterator(const Iterator<OtherConst>& other) noexcept : run_(other.run_), position_(other.position_) {}

        reference operator*() const noexcept { return *run_->members[position_]; }
        pointer operator->() const noexcept { return run_->members[position_]; }
        Iterator& operator++() noexcept {
            // Runs are never empty: the end of one is the start of the next.
            if (++position_ == run_->size) {
                ++run_;
                position_ = 0;
            }
            return *this;
        }
        Iterator operator++(int) noexcept {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
            return a.run_ == b.run_ && a.position_ == b.position_;
        }
        friend bool operator!=(const Iterator& a, const Iterator& b) noexcept { return !(a == b); }

    private:
        friend class KeyedMembers;
        template <bool>
        friend class Iterator;
        using RunPointer = std::conditional_t<Const, const Run*, Run*>;
        Iterator(RunPointer run, uint32_t position) noexcept : run_(run), position_(position) {}
        RunPointer run_ = nullptr;
        uint32_t position_ = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    // Calls visit(member) for every member in key order: a walk run by run,
    // cheaper than the iterators in a hot loop.
    template <typename Visit>
    void ForEach(Visit&& visit) {
        for (Run* run = runs_; run != runs_ + runCount_; ++run) {
            for (uint32_t i = 0; i < run->size; ++i) visit(*run->members[i]);
        }
    }
    template <typename Visit>
    void ForEach(Visit&& visit) const {
        for (const Run* run = runs_; run != runs_ + runCount_; ++run) {
            for (uint32_t i = 0; i < run->size; ++i) visit(static_cast<const Member&>(*run->members[i]));
        }
    }

    // Only the first run may be empty, and only while the part is: end()
    // then is begin(), as is a default Iterator's pair.
    iterator begin() noexcept { return iterator(runs_, 0); }
    iterator end() noexcept { return iterator(runs_ + (count_ != 0 ? runCount_ : 0), 0); }
    const_iterator begin() const noexcept { return const_iterator(runs_, 0); }
    const_iterator end() const noexcept { return const_iterator(runs_ + (count_ != 0 ? runCount_ : 0), 0); }

private:
    explicit KeyedMembers(DecodeArena* arena) noexcept : arena_(arena) {}

    // FindOrAdd beyond its common case: a search, then an insertion.
    Value& FindOrInsert(std::string_view key);
    // Where key is, or would go: the first member whose key does not order
    // before it, in the first run whose last key does not. Only for a key
    // that orders before or at the last key present (so count_ != 0).
    struct Place {
        const Run* run;
        Member* const* member;
    };
    Place Locate(std::string_view key) const noexcept;
    bool OrdersAfterLast(std::string_view key) const noexcept;
    // A new member of key at place in run.
    Value& Insert(uint32_t run, uint32_t place, std::string_view key);
    // The pointers of run from first on move to a new run after it.
    void Split(uint32_t run, uint32_t first);
    // Storage for run of capacity pointers, its present ones moved there.
    void Reallocate(Run& run, uint32_t capacity);
    Member* NewMember(std::string_view key);
    void DeleteMember(Member* member) noexcept;
    void* Allocate(size_t bytes, size_t alignment);
    void Free(void* memory) noexcept;

    DecodeArena* const arena_;
    Run* runs_ = &first_;  // &first_ until the part has a second run
    uint32_t runCount_ = 1;
    uint32_t count_ = 0;
    Run first_{nullptr, 0, 0};
};
