// Lookup, insertion and release of the keyed part's members.
#include "keyed_members.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "decode_arena.h"
#include "value.h"

KeyedMembers* KeyedMembers::Create(DecodeArena* arena) {
    if (arena == nullptr) return new KeyedMembers(nullptr);
    return new (arena->Allocate(sizeof(KeyedMembers), alignof(KeyedMembers))) KeyedMembers(arena);
}

KeyedMembers::~KeyedMembers() {
    ForEach([this](Member& member) { DeleteMember(&member); });
    for (uint32_t i = 0; i < runCount_; ++i) Free(runs_[i].members);
    if (runs_ != &first_) Free(runs_);
}

void* KeyedMembers::Allocate(size_t bytes, size_t alignment) {
    return arena_ != nullptr ? arena_->Allocate(bytes, alignment) : ::operator new(bytes);
}

void KeyedMembers::Free(void* memory) noexcept {
    // Arena memory stays with the arena.
    if (arena_ == nullptr) ::operator delete(memory);
}

bool KeyedMembers::OrdersAfterLast(std::string_view key) const noexcept {
    const Run& last = runs_[runCount_ - 1];
    return KeyOrder()(last.members[last.size - 1]->first, key);
}

KeyedMembers::Place KeyedMembers::Locate(std::string_view key) const noexcept {
    const KeyOrder before;
    // The first run whose last key does not order before key holds the key
    // or the place it goes (there is one: the last run's last key does
    // not); within it, so does the first such member.
    const Run* run = std::partition_point(runs_, runs_ + runCount_,
                                          [&](const Run& r) { return before(r.members[r.size - 1]->first, key); });
    Member* const* member = std::partition_point(run->members, run->members + run->size,
                                                 [&](const Member* m) { return before(m->first, key); });
    return Place{run, member};
}

Value& KeyedMembers::FindOrInsert(std::string_view key) {
    if (count_ == 0) return Insert(0, 0, key);
    if (OrdersAfterLast(key)) return Insert(runCount_ - 1, runs_[runCount_ - 1].size, key);
    const Place place = Locate(key);
    if ((*place.member)->first == key) return (*place.member)->second;
    return Insert(static_cast<uint32_t>(place.run - runs_), static_cast<uint32_t>(place.member - place.run->members),
                  key);
}

const Value* KeyedMembers::Find(std::string_view key) const noexcept {
    if (count_ == 0 || OrdersAfterLast(key)) return nullptr;
    const Place place = Locate(key);
    return (*place.member)->first == key ? &(*place.member)->second : nullptr;
}

void KeyedMembers::Reserve(size_t count) {
    Run& last = runs_[runCount_ - 1];
    const size_t wanted = std::min(size_t{last.size} + count, size_t{kRunMax});
    if (wanted > last.capacity) Reallocate(last, static_cast<uint32_t>(wanted));
}

Value& KeyedMembers::Append(std::string_view key) { return Insert(runCount_ - 1, runs_[runCount_ - 1].size, key); }

namespace {

// A member to be ordered, with the first eight bytes of its key (zero bytes
// after a shorter key) as one big-endian number. Numbers that differ order
// their keys as KeyOrder does: the first byte that differs decides, and
// where a key has ended, its zero pads against the other's byte, which is
// never lower, so the shorter key, a prefix of the other, comes first.
// Equal numbers leave it to the keys. Most comparisons of a sort are then
// one of two integers, without a call.
struct Ordered {
    uint64_t prefix;
    KeyedMembers::Member* member;
};

uint64_t KeyPrefix(std::string_view key) noexcept {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, key.data(), std::min<size_t>(key.size(), 8));
    uint64_t prefix = 0;
    for (const unsigned char byte : bytes) prefix = prefix << 8 | byte;
    return prefix;
}

}  // namespace

void KeyedMembers::Order() {
    if (count_ < 2) return;
    std::vector<Ordered> ordered;
    ordered.reserve(count_);
    ForEach([&](Member& member) { ordered.push_back(Ordered{KeyPrefix(member.first), &member}); });
    const KeyOrder keyBefore;
    const auto before = [&](const Ordered& a, const Ordered& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return keyBefore(a.member->first, b.member->first);
    };
    const auto unordered = std::adjacent_find(ordered.begin(), ordered.end(),
                                              [&](const Ordered& a, const Ordered& b) { return !before(a, b); });
    if (unordered == ordered.end()) return;
    std::stable_sort(ordered.begin(), ordered.end(), before);
    // Of each run of equal keys the last stays: it was appended last.
    size_t kept = 0;
    for (size_t i = 0; i < ordered.size(); ++i) {
        if (i + 1 < ordered.size() && ordered[i + 1].prefix == ordered[i].prefix &&
            std::string_view(ordered[i + 1].member->first) == std::string_view(ordered[i].member->first)) {
            DeleteMember(ordered[i].member);
            continue;
        }
        ordered[kept++] = ordered[i];
    }
    // The runs, in their order, take the members up to their capacities;
    // runs left empty at the end go.
    size_t next = 0;
    uint32_t used = 1;  // at least kept's first member fills the first run
    for (uint32_t r = 0; r < runCount_; ++r) {
        Run& run = runs_[r];
        run.size = static_cast<uint32_t>(std::min<size_t>(run.capacity, kept - next));
        for (uint32_t i = 0; i < run.size; ++i) run.members[i] = ordered[next + i].member;
        next += run.size;
        if (run.size != 0) used = r + 1;
    }
    for (uint32_t r = used; r < runCount_; ++r) Free(runs_[r].members);
    runCount_ = used;
    count_ = static_cast<uint32_t>(kept);
}

Value& KeyedMembers::Insert(uint32_t run, uint32_t place, std::string_view key) {
    // Everything that may fail comes before the first change.
    Member* member = NewMember(key);
    try {
        Run& target = runs_[run];
        if (target.size == kRunMax) {
            // After the last key of a full last run: a new run of its own,
            // since the part is evidently wide. Elsewhere: halves.
            const uint32_t first = (run + 1 == runCount_ && place == kRunMax) ? kRunMax : kRunMax / 2;
            Split(run, first);
            if (place >= first) {
                ++run;
                place -= first;
            }
        } else if (target.size == target.capacity) {
            Reallocate(target, std::min(std::max(2 * target.capacity, 4u), kRunMax));
        }
    } catch (...) {
        DeleteMember(member);
        throw;
    }
    Run& target = runs_[run];
    std::memmove(target.members + place + 1, target.members + place, (target.size - place) * sizeof(Member*));
    target.members[place] = member;
    ++target.size;
    ++count_;
    return member->second;
}

void KeyedMembers::Split(uint32_t run, uint32_t first) {
    // The runs array holds std::bit_ceil(runCount_) entries: it is full
    // when the count is a power of two.
    Run* runs = runs_;
    if (std::has_single_bit(runCount_)) {
        if (runCount_ > UINT32_MAX / 2) throw std::length_error("KeyedMembers: too many runs");
        runs = static_cast<Run*>(Allocate(sizeof(Run) * 2 * runCount_, alignof(Run)));
    }
    Member** moved;
    try {
        moved = static_cast<Member**>(Allocate(sizeof(Member*) * kRunMax, alignof(Member*)));
    } catch (...) {
        if (runs != runs_) Free(runs);
        throw;
    }
    if (runs != runs_) {
        std::copy(runs_, runs_ + runCount_, runs);
        if (runs_ != &first_) Free(runs_);
        runs_ = runs;
    }
    std::copy_backward(runs_ + run + 1, runs_ + runCount_, runs_ + runCount_ + 1);
    Run& lower = runs_[run];
    const uint32_t count = lower.size - first;
    std::copy(lower.members + first, lower.members + lower.size, moved);
    lower.size = first;
    runs_[run + 1] = Run{moved, count, kRunMax};
    ++runCount_;
}

void KeyedMembers::Reallocate(Run& run, uint32_t capacity) {
    auto* members = static_cast<Member**>(Allocate(sizeof(Member*) * capacity, alignof(Member*)));
    if (run.size != 0) std::memcpy(members, run.members, run.size * sizeof(Member*));
    Free(run.members);
    run.members = members;
    run.capacity = capacity;
}

void KeyedMembers::DeleteMember(Member* member) noexcept {
    member->~Member();
    Free(member);
}
