// The heap's set-up for the host process.
#pragma once

// Notifications carry up to 16 MiB, and each passes through a few buffers
// of its size; where the C library keeps such blocks in its heap after they
// are freed, this makes it give them back instead.
void TuneAllocatorForLargePackets();
