#include "value/decode_arena.h"

namespace {

// A plain pointer: no thread-exit destructor is involved.
thread_local DecodeArena* t_currentArena = nullptr;

}  // namespace

DecodeArena* DecodeArena::Create(size_t initialBytes) { return new DecodeArena(initialBytes); }

void DecodeArena::Release() noexcept {
    if (shares_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

ScopedDecodeArena::ScopedDecodeArena(DecodeArena* arena) noexcept { t_currentArena = arena; }

ScopedDecodeArena::~ScopedDecodeArena() { t_currentArena = nullptr; }

DecodeArena* ScopedDecodeArena::Current() noexcept { return t_currentArena; }
