// Packets freed on other threads than the one that reads the sockets.
//
// The reading thread allocates every packet; the thread that took it frees
// it. Handing that memory back to malloc on the taking thread contends for
// the reading thread's malloc arena, whose lock the reading thread holds at
// each allocation: under a flood both threads then wait on each other's
// frees and allocations. So while a server channel is alive,
// DestroySharePacket only retires the packet (one compare-and-swap onto a
// list), and each reading pass frees the whole list on the reading thread
// (one exchange), into its own arena. Packets of 64 KiB and more are freed
// at once: they are few, and their memory is worth having back now. What
// waits retired is bounded by what was read since the last reading pass
// (a waiting listener makes one at least once per wait period).
//
// Invariants: the list is pushed by any thread and only ever emptied whole,
// by an exchange, so no thread reads a node it does not own (no ABA
// problem). A retired packet is freed by the next reading pass of any
// server, by the destruction of the last server, or when the library is
// unloaded; once no server is alive, packets are freed at once.
#pragma once

#include "kespIPC.h"

namespace kesp {

// Frees the packet now, or retires it for a reading thread. Any thread.
void RetirePacket(SharePacket* packet) noexcept;

// Frees every packet retired so far. Any thread; the reading passes call it.
void FreeRetiredPackets() noexcept;

// Held by each server for its whole life: while one is held, packets are
// retired instead of freed. Dropping the last one frees what was retired.
class RetiredPacketsUse {
public:
    RetiredPacketsUse() noexcept;
    ~RetiredPacketsUse();
    RetiredPacketsUse(const RetiredPacketsUse&) = delete;
    RetiredPacketsUse& operator=(const RetiredPacketsUse&) = delete;
};

}  // namespace kesp
