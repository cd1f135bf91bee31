// How the process's allocator gives freed memory back to the system.
#pragma once

namespace ov::platform::memory {

// From now on a freed block of 128 KiB or more goes back to the system at
// once, and the heap of the thread that freed memory shrinks as soon as its
// top is free, however large the blocks freed before. For a process that
// builds and drops picture-sized buffers again and again (an encoder per
// session), so that each time leaves nothing behind. Affects the whole
// process; calling it again changes nothing.
void give_back_large_blocks();

// Hands the whole pages of every heap's free memory back to the system now:
// what threads that have ended left behind in the heaps they used, around
// blocks still in use. Takes a few milliseconds with the heaps locked.
void give_back_freed_memory();

}  // namespace ov::platform::memory
