#include "decode_arena.h"

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Plain data: no thread-exit destructor is involved. Every record of a
// decode reads them (the library is built with the initial-exec TLS model).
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

// Blocks given back to BlockCache are kept from this size up, and at most
// this much memory in all.
constexpr size_t kSmallestKeptBlock = 64 * 1024;
constexpr size_t kMostKeptBytes = 8 * 1024 * 1024;

// The blocks of arenas, from the heap, with the large ones given back kept
// for the next arena that asks for a block of the same size and alignment
// (the block sizes of arenas with the same first block repeat). Any thread:
// one lock, taken only for large blocks.
class BlockCache final : public std::pmr::memory_resource {
public:
    // Room for the records is made once, so that giving a block back never
    // allocates (and never throws).
    BlockCache() { kept_.reserve(kMostKeptBytes / kSmallestKeptBlock); }
    ~BlockCache() override {
        for (const Block& block : kept_) ::operator delete(block.memory, std::align_val_t(block.alignment));
    }

private:
    struct Block {
        void* memory;
        size_t bytes;
        size_t alignment;
    };

    void* do_allocate(size_t bytes, size_t alignment) override {
        if (bytes >= kSmallestKeptBlock) {
            std::lock_guard<std::mutex> lock(mu_);
            const auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Block& block) {
                return block.bytes == bytes && block.alignment == alignment;
            });
            if (it != kept_.end()) {
                void* memory = it->memory;
                keptBytes_ -= bytes;
                kept_.erase(it);
                return memory;
            }
        }
        return ::operator new(bytes, std::align_val_t(alignment));
    }

    void do_deallocate(void* memory, size_t bytes, size_t alignment) override {
        if (bytes >= kSmallestKeptBlock) {
            std::lock_guard<std::mutex> lock(mu_);
            if (keptBytes_ + bytes <= kMostKeptBytes && kept_.size() < kept_.capacity()) {
                kept_.push_back(Block{memory, bytes, alignment});
                keptBytes_ += bytes;
                return;
            }
        }
        ::operator delete(memory, std::align_val_t(alignment));
    }

    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    std::mutex mu_;
    std::vector<Block> kept_;
    size_t keptBytes_ = 0;
};

// Made before the spare slot, so that it outlives the spare arena that
// gives its blocks back at exit.
BlockCache& Blocks() {
    static BlockCache cache;
    return cache;
}

// The first block of an arena that is not standard, rounded up to a power
// of two so that the sizes of arenas for similar documents repeat.
size_t LargeFirstBlock(size_t initialBytes) {
    size_t block = kStandardBlock;
    while (block < initialBytes) block *= 2;
    return block;
}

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
    Blocks();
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
    // The arena object, then its first block, in one allocation: from the
    // heap for a standard arena, which is kept as the spare, else from the
    // block cache, which gets it back when the arena is freed.
    if (standard) {
        void* memory = ::operator new(kHeader + kStandardBlock);
        return new (memory) DecodeArena(static_cast<char*>(memory) + kHeader, kStandardBlock, true, &Blocks());
    }
    const size_t block = LargeFirstBlock(initialBytes);
    void* memory = Blocks().allocate(kHeader + block, alignof(std::max_align_t));
    return new (memory) DecodeArena(static_cast<char*>(memory) + kHeader, block, false, &Blocks());
}

void DecodeArena::Release(long count) noexcept {
    if (shares_.fetch_sub(count, std::memory_order_acq_rel) != count) return;
    if (!standard_) {
        // Its later blocks go back to the cache with the destructor, then
        // the arena's own allocation.
        const size_t bytes = kHeader + firstBlock_;
        this->~DecodeArena();
        Blocks().deallocate(this, bytes, alignof(std::max_align_t));
        return;
    }
    // Frees the blocks added after the first and starts over in the first.
    FreeLaterBlocks();
    StartOver();
    Spare().Park(this);
}

void DecodeArena::StartOver() noexcept {
    cursor_ = reinterpret_cast<uintptr_t>(first_);
    limit_ = cursor_ + firstBlock_;
    nextBlock_ = 2 * firstBlock_;
}

void* DecodeArena::AllocateInNewBlock(size_t bytes, size_t alignment) {
    // A block large enough for its record, the record, whatever its
    // alignment; what the old block had left is not used again.
    if (bytes > (SIZE_MAX >> 2) || alignment > (SIZE_MAX >> 2)) throw std::bad_alloc();
    size_t block = nextBlock_;
    while (block < sizeof(LaterBlock) + bytes + alignment) block *= 2;
    void* memory = upstream_->allocate(block, alignof(std::max_align_t));
    later_ = new (memory) LaterBlock{later_, block};
    nextBlock_ = 2 * block;
    cursor_ = reinterpret_cast<uintptr_t>(later_ + 1);
    limit_ = reinterpret_cast<uintptr_t>(memory) + block;
    return Allocate(bytes, alignment);
}

void DecodeArena::FreeLaterBlocks() noexcept {
    while (later_ != nullptr) {
        LaterBlock* next = later_->next;
        upstream_->deallocate(later_, later_->bytes, alignof(std::max_align_t));
        later_ = next;
    }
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
