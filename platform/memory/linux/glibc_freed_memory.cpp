#include <malloc.h>

#include "ov/platform/memory/freed_memory.h"

namespace ov::platform::memory {

namespace {
// glibc's own starting values for both thresholds.
constexpr int kThresholdBytes = 128 * 1024;
}  // namespace

void give_back_large_blocks() {
    // Left to itself glibc raises its mmap threshold to the size of each
    // mapped block freed (up to 32 MiB), and its trim threshold to twice
    // that: blocks of that size then come from the heap of the thread that
    // asks, and a heap keeps what is freed in it. An encoder's buffers,
    // made and dropped by a new thread each session, so stayed in a new
    // heap each time. Setting the thresholds fixes them.
    mallopt(M_MMAP_THRESHOLD, kThresholdBytes);
    mallopt(M_TRIM_THRESHOLD, kThresholdBytes);
}

void give_back_freed_memory() {
    // Every heap's free pages, not only the main heap's top.
    malloc_trim(0);
}

}  // namespace ov::platform::memory
