#include "retired_packets.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace kesp {
namespace {

// What a retired packet's memory holds: the link to the one retired before.
struct RetiredNode {
    RetiredNode* next;
};
static_assert(sizeof(RetiredNode) <= sizeof(SharePacket), "a packet has room for the link");

// Packets of this length and more are freed at once.
constexpr uint32_t kLargestRetiredBytes = 64 * 1024;

std::atomic<RetiredNode*> g_retired{nullptr};
std::atomic<long> g_users{0};

void FreeList(RetiredNode* node) noexcept {
    while (node != nullptr) {
        RetiredNode* next = node->next;
        std::free(node);
        node = next;
    }
}

// At the library's unloading (or the process's end): what no server freed.
struct UnloadFree {
    ~UnloadFree() { FreeRetiredPackets(); }
} g_unloadFree;

}  // namespace

void RetirePacket(SharePacket* packet) noexcept {
    if (packet == nullptr) return;
    // Large packets go at once, as before: their memory is worth having back
    // now, and they are few, so their frees hardly contend. The atomics are
    // sequentially consistent throughout: the push and the second look at
    // the count below pair with the count's drop and the emptying in the
    // last server's destruction, so one side always sees the other.
    if (packet->length >= kLargestRetiredBytes || g_users.load() == 0) {
        std::free(packet);
        return;
    }
    // The packet is dead: its memory now holds the link.
    auto* node = new (packet) RetiredNode{g_retired.load(std::memory_order_relaxed)};
    while (!g_retired.compare_exchange_weak(node->next, node)) {
    }
    // The last server may have gone meanwhile and emptied the list before
    // this push: then nobody else frees it.
    if (g_users.load() == 0) FreeRetiredPackets();
}

void FreeRetiredPackets() noexcept {
    // A load first: an empty list costs no write to the shared line.
    if (g_retired.load() == nullptr) return;
    FreeList(g_retired.exchange(nullptr));
}

RetiredPacketsUse::RetiredPacketsUse() noexcept { g_users.fetch_add(1); }

RetiredPacketsUse::~RetiredPacketsUse() {
    if (g_users.fetch_sub(1) == 1) FreeRetiredPackets();
}

}  // namespace kesp
