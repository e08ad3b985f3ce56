// Bump allocation for the tree of one decode.
//
// A DecodeArena hands out memory from a few large blocks: allocating is a
// pointer bump in the current block, in line, and giving memory back does
// nothing. When a block runs out, the next one, twice as large (a power of
// two), comes from the block cache below and joins the arena's list of
// blocks, which are all given back together when the arena goes away. The
// first block is allocated together with the arena itself. Arenas with a first block of the standard size (16 KiB, enough for
// the tree of a document of a few KiB) are not freed when their last share
// goes: they are emptied and kept as the one spare for the next Create, so a
// stream of small documents allocates nothing for their trees. Larger
// blocks (64 KiB and up: the first blocks of larger arenas, rounded to a
// power of two, and the blocks any arena adds) go back to a process-wide
// cache of at most 8 MiB when their arena is freed, and the next arena that
// asks for a block of the same size takes it from there, so a stream of
// large documents reuses the same memory instead of having fresh blocks
// mapped, faulted in and unmapped for each one. A decode that
// builds its tree inside a ScopedDecodeArena places the records it creates
// there: the Arrays' records, their indexed storage, their keyed parts with
// their members (each with its key's bytes) and the runs that order them,
// and the records of Strings too long to be held in their Value: nothing the
// decode makes goes to the heap.
//
// Lifetime: every Array or String record placed in an arena holds one share
// of it, so the arena lives exactly as long as the last record made in it,
// wherever that record has been moved meanwhile (a moved-out member keeps
// its document's arena alive); copies always go to the heap. Shares are
// counted atomically, so records of one arena may be released on different
// threads. A scope takes a large reserve of shares in one step and hands
// them out to the records made in it one by one without atomics (returning
// the rest when it closes), and a release walk gives the shares of a tree's
// records back in one step: the count is never lower than the records
// alive. Memory given back inside a live arena is not reused, so arenas
// suit trees that are built once and then read, as a notification's
// document is; the nodes and storage of members added to such a tree later
// also come from its arena (the records of Arrays and Strings made outside
// a scope go to the heap).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory_resource>

class DecodeArena final : public std::pmr::memory_resource {
public:
    // An arena with one share, for the caller; initialBytes sizes the
    // first block (at least the standard size; later blocks grow
    // geometrically).
    static DecodeArena* Create(size_t initialBytes);

    // The memory of one record: a bump in the current block, without the
    // virtual call of allocate(). Throws std::bad_alloc.
    void* Allocate(size_t bytes, size_t alignment) {
        const uintptr_t start = (cursor_ + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
        if (start <= limit_ && bytes <= limit_ - start) {
            cursor_ = start + bytes;
            return reinterpret_cast<void*>(start);
        }
        return AllocateInNewBlock(bytes, alignment);
    }

    void Acquire(long count = 1) noexcept { shares_.fetch_add(count, std::memory_order_relaxed); }
    // Drops count shares (at least one); the last one frees the arena and
    // all of its blocks, or empties a standard arena and keeps it as the
    // spare.
    void Release(long count = 1) noexcept;

    // Arenas live in one allocation with their first block.
    static void operator delete(void* memory) { ::operator delete(memory); }

private:
    class SpareSlot;
    static SpareSlot& Spare();

    DecodeArena(void* firstBlock, size_t bytes, bool standard, std::pmr::memory_resource* upstream)
        : upstream_(upstream), first_(static_cast<char*>(firstBlock)), firstBlock_(bytes), standard_(standard) {
        StartOver();
    }
    ~DecodeArena() override { FreeLaterBlocks(); }

    // A block after the first one starts with this record.
    struct LaterBlock {
        LaterBlock* next;
        size_t bytes;
    };
    void FreeLaterBlocks() noexcept;

    // Back to the start of the first block (the arena's own allocation).
    void StartOver() noexcept;
    void* AllocateInNewBlock(size_t bytes, size_t alignment);

    void* do_allocate(size_t bytes, size_t alignment) override { return Allocate(bytes, alignment); }
    void do_deallocate(void*, size_t, size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    std::pmr::memory_resource* const upstream_;   // where the later blocks come from
    LaterBlock* later_ = nullptr;                  // the blocks after the first, newest first
    uintptr_t cursor_ = 0;                        // the free part of the current block
    uintptr_t limit_ = 0;
    size_t nextBlock_ = 0;                        // the size of the next block
    char* const first_;  // the first block, after the arena in its allocation
    const size_t firstBlock_;
    const bool standard_;  // first block of the standard size: reused
    std::atomic<long> shares_{1};
};

// While one lives on a thread, Arrays that this thread creates (Value's
// write accessors turning a Value into an Array) are placed in the given
// arena. Scopes do not nest; the notification dispatch opens one around the
// decode of a notification's document, and nothing else runs inside it.
class ScopedDecodeArena {
public:
    explicit ScopedDecodeArena(DecodeArena* arena) noexcept;
    ~ScopedDecodeArena();
    ScopedDecodeArena(const ScopedDecodeArena&) = delete;
    ScopedDecodeArena& operator=(const ScopedDecodeArena&) = delete;

    // The arena of this thread's open scope, or null.
    static DecodeArena* Current() noexcept;

    // Takes one share of Current() (which must not be null) for a record
    // just placed in it. The scope took a reserve of shares in one step when
    // it opened and gives back what is left when it closes, so records made
    // inside it cost no atomic operation each.
    static void TakeShare() noexcept;
};
