// Lookup, insertion and release of the keyed part's members.
#include "keyed_members.h"

#include <algorithm>
#include <new>

#include "value.h"

KeyedMembers::~KeyedMembers() {
    for (Block& block : blocks_) {
        for (Member* member : block) DeleteMember(member);
    }
}

Value& KeyedMembers::FindOrInsert(std::string_view key) {
    const KeyOrder before;
    if (count_ == 0) return Insert(0, 0, key);
    Block& last = blocks_.back();
    if (before(last.back()->first, key)) return Insert(blocks_.size() - 1, last.size(), key);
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
    OpenFirstBlock();
    Block& last = blocks_.back();
    last.reserve(std::min(last.size() + count, kBlockMax));
}

void KeyedMembers::OpenFirstBlock() {
    if (!blocks_.empty()) return;
    blocks_.reserve(1);  // most parts never have a second block
    blocks_.emplace_back();
}

Value& KeyedMembers::Insert(size_t block, size_t place, std::string_view key) {
    Member* member = NewMember(key);
    try {
        OpenFirstBlock();
        Block& target = blocks_[block];
        target.insert(target.begin() + static_cast<std::ptrdiff_t>(place), member);
    } catch (...) {
        DeleteMember(member);
        throw;
    }
    ++count_;
    if (blocks_[block].size() > kBlockMax) {
        // The lower half becomes a block of its own, of just its size; the
        // upper half keeps the grown storage, where members added in key
        // order go on arriving. Without memory for the new block the block
        // simply stays longer: the order holds either way.
        try {
            const Block& full = blocks_[block];
            const auto half = static_cast<std::ptrdiff_t>(full.size() / 2);
            Block lower(full.begin(), full.begin() + half, blocks_.get_allocator());
            blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(block), std::move(lower));
            Block& upper = blocks_[block + 1];
            upper.erase(upper.begin(), upper.begin() + half);
        } catch (const std::bad_alloc&) {
        }
    }
    return member->second;
}

void KeyedMembers::DeleteMember(Member* member) noexcept {
    const size_t bytes = RecordBytes(member->first.size());
    member->~Member();
    blocks_.get_allocator().resource()->deallocate(member, bytes, alignof(Member));
}
