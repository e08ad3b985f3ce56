// The keyed part of an Array Value: members ordered by key, each placed on
// its own so that it never moves.
//
// The order is kept in runs ("blocks") of pointers to the members. Each
// block is sorted, holds at least one and at most kBlockMax pointers, and
// every key of a block orders before every key of the next block. Finding a
// key is a binary search over the blocks' last keys, then one inside the
// block. A key that orders after every key present is checked first, with
// one comparison, and goes at the end: decoders fill members in key order.
// Any other new key is inserted into its block, moving the pointers after
// it; a block that grows past kBlockMax splits in halves. So an insertion
// moves at most kBlockMax pointers, plus, at a split, one block entry per
// kBlockMax / 2 members: wide objects built out of order (an XML element
// with many distinct child names, say) cost about what a balanced tree
// does up to a million members (beyond, the splits' moves, which grow with
// the square of the width, take over), while a small object is one short
// array walked in order. Members are never removed one by one: the
// whole part goes at once.
//
// Threads and ownership: the part owns its members; each member's record
// holds its key's bytes too, and the records and the blocks come from the
// memory resource given at construction (the heap, or a decode's arena), so
// nothing of a part in an arena lives outside it but what its members'
// Values own. Not thread-safe. References to members stay valid until the
// part goes; iterators are invalidated by any insertion.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory_resource>
#include <string_view>
#include <vector>

class Value;

// Keys in byte order: bytes compare as unsigned values over the full length,
// zero bytes included, and a prefix comes before its extensions (the order
// of std::string's comparison through char_traits<char>). The first bytes
// are compared in line, which settles most comparisons without a call.
struct KeyOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        if (!a.empty() && !b.empty() && a.front() != b.front())
            return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
        return a < b;
    }
};

// A member's key: a view of the bytes stored in the member's record, every
// byte (zero bytes included), with a zero byte after the last one.
class MemberKey {
public:
    const char* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    // The key as NUL-terminated text (ending at its first zero byte).
    const char* c_str() const noexcept { return data_; }
    operator std::string_view() const noexcept { return std::string_view(data_, size_); }
    friend bool operator==(const MemberKey& key, std::string_view other) noexcept {
        return std::string_view(key) == other;
    }

private:
    friend class KeyedMembers;
    MemberKey(const char* data, size_t size) noexcept : data_(data), size_(size) {}
    const char* data_;
    size_t size_;
};

class KeyedMembers {
public:
    // A key and its Value: { MemberKey first; Value second; }, defined with
    // Value (module/value/value.h).
    struct Member;

    // The most pointers a block holds before it splits.
    static constexpr size_t kBlockMax = 512;

    explicit KeyedMembers(std::pmr::memory_resource* resource) noexcept : blocks_(resource) {}
    ~KeyedMembers();
    KeyedMembers(const KeyedMembers&) = delete;
    KeyedMembers& operator=(const KeyedMembers&) = delete;

    size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }

    // The member of key, added (Null) when absent. Throws std::bad_alloc,
    // changing nothing. In line, with Value (module/value/value.h).
    Value& FindOrAdd(std::string_view key);

    // Room for count more members added after every key present, so that
    // filling an object of known width allocates its block once.
    void Reserve(size_t count);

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
        Iterator(const Iterator<OtherConst>& other) noexcept : block_(other.block_), position_(other.position_) {}

        reference operator*() const noexcept { return *(*block_)[position_]; }
        pointer operator->() const noexcept { return (*block_)[position_]; }
        Iterator& operator++() noexcept {
            // Blocks are never empty: the end of one is the start of the next.
            if (++position_ == block_->size()) {
                ++block_;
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
            return a.block_ == b.block_ && a.position_ == b.position_;
        }
        friend bool operator!=(const Iterator& a, const Iterator& b) noexcept { return !(a == b); }

    private:
        friend class KeyedMembers;
        template <bool>
        friend class Iterator;
        using BlockPointer = std::conditional_t<Const, const std::pmr::vector<Member*>*, std::pmr::vector<Member*>*>;
        Iterator(BlockPointer block, size_t position) noexcept : block_(block), position_(position) {}
        BlockPointer block_ = nullptr;
        size_t position_ = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    // Calls visit(member) for every member in key order: a walk run by runs,
    // cheaper than the iterators in a hot loop.
    template <typename Visit>
    void ForEach(Visit&& visit) {
        for (Block& block : blocks_) {
            for (Member* member : block) visit(*member);
        }
    }
    template <typename Visit>
    void ForEach(Visit&& visit) const {
        for (const Block& block : blocks_) {
            for (const Member* member : block) visit(*member);
        }
    }

    // Only the first block may be empty, and only while the part is (room
    // reserved, or a first insertion that failed): end() then is begin().
    iterator begin() noexcept { return iterator(blocks_.data(), 0); }
    iterator end() noexcept { return iterator(blocks_.data() + (count_ != 0 ? blocks_.size() : 0), 0); }
    const_iterator begin() const noexcept { return const_iterator(blocks_.data(), 0); }
    const_iterator end() const noexcept {
        return const_iterator(blocks_.data() + (count_ != 0 ? blocks_.size() : 0), 0);
    }

private:
    using Block = std::pmr::vector<Member*>;

    // The first (empty) block, unless there is one: the place for a first
    // member or for room reserved.
    void OpenFirstBlock();
    // FindOrAdd beyond its common case: a search, then an insertion.
    Value& FindOrInsert(std::string_view key);
    // A new member of key at place in block, splitting the block when it
    // grows past kBlockMax.
    Value& Insert(size_t block, size_t place, std::string_view key);
    static size_t RecordBytes(size_t keyLength) noexcept;
    Member* NewMember(std::string_view key);
    void DeleteMember(Member* member) noexcept;

    std::pmr::vector<Block> blocks_;
    size_t count_ = 0;
};
