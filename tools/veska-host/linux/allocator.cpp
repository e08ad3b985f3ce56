#include "allocator.h"

#include <malloc.h>

// Blocks that large are always mapped and given back when freed, instead of
// staying in the heap once glibc's moving threshold has grown past them.
void TuneAllocatorForLargePackets() {
    constexpr int kMmapThreshold = 256 * 1024;
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}
