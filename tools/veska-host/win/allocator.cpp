#include "allocator.h"

// The Windows heap gives large blocks back to the system by itself.
void TuneAllocatorForLargePackets() {}
