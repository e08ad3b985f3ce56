// Growth and release of the indexed part's storage.
#include "indexed_elements.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "decode_arena.h"
#include "value.h"

IndexedElements::~IndexedElements() {
    // Slots from size_ up to capacity_ are raw memory and hold no Value to destroy.
    for (uint32_t i = 0; i < size_; ++i) data_[i].~Value();
    FreeStorage(data_);
}

void IndexedElements::reserve(size_t count) {
    if (count > kMaxCount) throw std::length_error("IndexedElements: more than the largest count");
    // Takes exactly count, without doubling: from capacity 8, reserve(10) gives 10, not 16.
    if (count > capacity_) Adopt(NewStorage(count), count);
}

void IndexedElements::resize(size_t count) {
    if (count > capacity_) {
        const size_t capacity = GrownCapacity(count);
        // NewStorage may throw, so it runs before Adopt changes anything.
        Adopt(NewStorage(capacity), capacity);
    }
    while (size_ > count) data_[--size_].~Value();
    for (; size_ < count; ++size_) new (data_ + size_) Value();
}

size_t IndexedElements::GrownCapacity(size_t needed) const {
    if (needed > kMaxCount) throw std::length_error("IndexedElements: more than the largest count");
    // Doubles, or takes needed if that is more: capacity 8 grows to 16 for 9 elements, but to 20
    // for 20. The check above keeps clamp's lower bound within its upper one.
    return std::clamp(size_t{capacity_} * 2, needed, size_t{kMaxCount});
}

Value* IndexedElements::NewStorage(size_t capacity) {
    // kMaxCount elements take more bytes than a 32-bit size can count.
    if (capacity > SIZE_MAX / sizeof(Value)) throw std::bad_alloc();
    const size_t bytes = capacity * sizeof(Value);
    return static_cast<Value*>(arena_ != nullptr ? arena_->Allocate(bytes, alignof(Value)) : ::operator new(bytes));
}

void IndexedElements::FreeStorage(Value* storage) noexcept {
    // Arena memory stays with the arena.
    if (arena_ == nullptr) ::operator delete(storage);
}

void IndexedElements::Adopt(Value* storage, size_t capacity) noexcept {
    for (uint32_t i = 0; i < size_; ++i) {
        new (storage + i) Value(std::move(data_[i]));
        // A moved-from Value is still an object, so it is destroyed before its storage goes.
        data_[i].~Value();
    }
    FreeStorage(data_);
    data_ = storage;
    capacity_ = static_cast<uint32_t>(capacity);
}
