// Lookup, insertion and release of the keyed part's members.
#include "value/keyed_members.h"

#include <algorithm>
#include <new>
#include <tuple>

#include "value/value.h"

KeyedMembers::~KeyedMembers() {
    for (Block& block : blocks_) {
        for (Member* member : block) DeleteMember(member);
    }
}

Value& KeyedMembers::FindOrAdd(std::string_view key) {
    const KeyOrder before;
    if (count_ == 0) return Insert(0, 0, key);
    Block& last = blocks_.back();
    if (before(last.back()->first, key)) {
        if (last.size() < last.capacity()) {
            // Room reserved: the push cannot fail once the member exists.
            Member* member = NewMember(key);
            last.push_back(member);
            ++count_;
            return member->second;
        }
        return Insert(blocks_.size() - 1, last.size(), key);
    }
    // The first block whose last key does not order before key holds the
    // key or the place it goes; within it, so does the first such member.
    const auto block = std::partition_point(blocks_.begin(), blocks_.end(),
                                            [&](const Block& b) { return before(b.back()->first, key); });
    const auto place =
        std::partition_point(block->begin(), block->end(), [&](const Member* m) { return before(m->first, key); });
    if ((*place)->first == key) return (*place)->second;
    return Insert(static_cast<size_t>(block - blocks_.begin()), static_cast<size_t>(place - block->begin()), key);
}

void KeyedMembers::Reserve(size_t count) {
    if (count == 0) return;
    if (blocks_.empty()) blocks_.emplace_back();
    Block& last = blocks_.back();
    last.reserve(std::min(last.size() + count, kBlockMax));
}

Value& KeyedMembers::Insert(size_t block, size_t place, std::string_view key) {
    Member* member = NewMember(key);
    try {
        if (blocks_.empty()) blocks_.emplace_back();
        Block& target = blocks_[block];
        target.insert(target.begin() + static_cast<std::ptrdiff_t>(place), member);
    } catch (...) {
        DeleteMember(member);
        throw;
    }
    ++count_;
    if (blocks_[block].size() > kBlockMax) {
        // The upper half becomes the next block. Without memory for it the
        // block simply stays longer: the order holds either way.
        try {
            Block& full = blocks_[block];
            const size_t half = full.size() / 2;
            Block upper(full.begin() + static_cast<std::ptrdiff_t>(half), full.end(), blocks_.get_allocator());
            blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(block) + 1, std::move(upper));
            blocks_[block].resize(half);
        } catch (const std::bad_alloc&) {
        }
    }
    return member->second;
}

KeyedMembers::Member* KeyedMembers::NewMember(std::string_view key) {
    std::pmr::memory_resource* resource = blocks_.get_allocator().resource();
    void* memory = resource->allocate(sizeof(Member), alignof(Member));
    try {
        return new (memory) Member(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
    } catch (...) {
        resource->deallocate(memory, sizeof(Member), alignof(Member));
        throw;
    }
}

void KeyedMembers::DeleteMember(Member* member) noexcept {
    member->~Member();
    blocks_.get_allocator().resource()->deallocate(member, sizeof(Member), alignof(Member));
}
