#include "value/decode_arena.h"

#include <cstddef>
#include <new>

namespace {

// Plain data: no thread-exit destructor is involved.
thread_local DecodeArena* t_currentArena = nullptr;
thread_local long t_reservedShares = 0;  // shares of t_currentArena not yet handed out

// Shares a scope takes at once: more than the records of any but a huge
// document, which then take the rest one by one.
constexpr long kReservedShares = 1L << 20;

// Arenas whose first block is this size or smaller get exactly this size and
// are kept for reuse: a finished one is emptied and parked in one spare slot,
// so small documents, one after another, allocate nothing for their trees.
constexpr size_t kStandardBlock = 16 * 1024;

constexpr size_t kHeader = (sizeof(DecodeArena) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                           alignof(std::max_align_t);

}  // namespace

// The one spare standard arena; taken and parked atomically, so arenas
// released on several threads stay safe (a second one is simply freed).
class DecodeArena::SpareSlot {
public:
    ~SpareSlot() {
        if (DecodeArena* arena = spare_.exchange(nullptr)) delete arena;
    }
    DecodeArena* Take() noexcept { return spare_.exchange(nullptr); }
    void Park(DecodeArena* arena) noexcept {
        if (DecodeArena* previous = spare_.exchange(arena)) delete previous;
    }

private:
    std::atomic<DecodeArena*> spare_{nullptr};
};

DecodeArena::SpareSlot& DecodeArena::Spare() {
    static SpareSlot slot;
    return slot;
}

DecodeArena* DecodeArena::Create(size_t initialBytes) {
    const bool standard = initialBytes <= kStandardBlock;
    if (standard) {
        if (DecodeArena* arena = Spare().Take()) {
            arena->shares_.store(1, std::memory_order_relaxed);
            return arena;
        }
    }
    // The arena object, then its first block, in one allocation.
    const size_t block = standard ? kStandardBlock : initialBytes;
    void* memory = ::operator new(kHeader + block);
    return new (memory) DecodeArena(static_cast<char*>(memory) + kHeader, block, standard);
}

void DecodeArena::Release(long count) noexcept {
    if (shares_.fetch_sub(count, std::memory_order_acq_rel) != count) return;
    if (!standard_) {
        delete this;
        return;
    }
    // Frees the blocks added after the first and starts over in the first.
    blocks_.release();
    Spare().Park(this);
}

ScopedDecodeArena::ScopedDecodeArena(DecodeArena* arena) noexcept {
    t_currentArena = arena;
    if (arena == nullptr) return;
    arena->Acquire(kReservedShares);
    t_reservedShares = kReservedShares;
}

ScopedDecodeArena::~ScopedDecodeArena() {
    // Records made in the scope hold the shares they took; the rest goes.
    if (t_reservedShares != 0) t_currentArena->Release(t_reservedShares);
    t_reservedShares = 0;
    t_currentArena = nullptr;
}

DecodeArena* ScopedDecodeArena::Current() noexcept { return t_currentArena; }

void ScopedDecodeArena::TakeShare() noexcept {
    if (t_reservedShares != 0) {
        --t_reservedShares;
    } else {
        t_currentArena->Acquire();
    }
}
