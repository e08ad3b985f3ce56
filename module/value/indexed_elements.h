// The indexed part of an Array Value: its elements, in one run of storage
// that grows geometrically, from the heap or from the Array's decode arena.
//
// A vector with only what the Value's callers use, in 24 bytes instead of a
// std::pmr::vector's 32 (every Array carries one, with elements or not):
// the arena pointer is the memory resource (null: the heap) and the count
// and capacity are 32-bit, as Value::kMaxElements bounds them. Growing moves
// the elements (a Value moves without allocating), so references to elements
// last until the part grows, as with std::vector.
//
// Threads and ownership: the part owns its elements and their storage. Not
// thread-safe. Storage in an arena is the arena's: it is not given back
// when the part grows, and a part in an arena is never destroyed (its
// Array's release detaches the elements and leaves the rest to the arena).
#pragma once

#include <cstddef>
#include <cstdint>

class Value;
class DecodeArena;

class IndexedElements {
public:
    using value_type = Value;
    using iterator = Value*;
    using const_iterator = const Value*;

    // The largest count the part may hold.
    static constexpr uint32_t kMaxCount = 0x7FFFFFFFu;

    // An empty part whose storage comes from arena, or the heap (null).
    explicit IndexedElements(DecodeArena* arena) noexcept : arena_(arena) {}
    ~IndexedElements();
    IndexedElements(const IndexedElements&) = delete;
    IndexedElements& operator=(const IndexedElements&) = delete;

    DecodeArena* arena() const noexcept { return arena_; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    Value* data() noexcept { return data_; }
    const Value* data() const noexcept { return data_; }
    iterator begin() noexcept { return data_; }
    iterator end() noexcept;
    const_iterator begin() const noexcept { return data_; }
    const_iterator end() const noexcept;
    Value& operator[](size_t position) noexcept;
    const Value& operator[](size_t position) const noexcept;

    // The members below throw std::length_error beyond kMaxCount and
    // std::bad_alloc without memory, changing nothing either way.
    // Room for count elements in all.
    void reserve(size_t count);
    // count elements: new ones Null, those beyond count released.
    void resize(size_t count);
    // Appends a Value made of arguments (which may refer to elements of
    // this part), and returns it.
    template <typename... Arguments>
    Value& emplace_back(Arguments&&... arguments);
    void push_back(Value&& value);
    void push_back(const Value& value);

private:
    // New storage for capacity elements; throws.
    Value* NewStorage(size_t capacity);
    // The present elements move to storage, of capacity elements, which
    // replaces the old one.
    void Adopt(Value* storage, size_t capacity) noexcept;
    void FreeStorage(Value* storage) noexcept;
    // The capacity after growing to hold needed elements: geometric.
    size_t GrownCapacity(size_t needed) const;

    DecodeArena* const arena_;
    Value* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};
