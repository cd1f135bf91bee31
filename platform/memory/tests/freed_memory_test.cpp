#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "ov/platform/memory/freed_memory.h"

namespace ov::platform::memory {
namespace {

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Blocks of an encoder's picture sizes, made, written and freed, larger ones
// first, as a session that ends and the next one leave them: each goes back
// to the system when it is freed, none stays in the heap.
TEST(FreedMemory, LargeBlocksGoBackToTheSystemWhenFreed) {
    give_back_large_blocks();
    for (const std::size_t size : {std::size_t{8} << 20, std::size_t{3} << 20, std::size_t{1} << 20,
                                   std::size_t{256} << 10}) {
        SCOPED_TRACE(size);
        void* block = std::malloc(size);
        ASSERT_NE(block, nullptr);
        std::memset(block, 1, size);
        const auto held = mallinfo2();
        std::free(block);
        const auto freed = mallinfo2();
        EXPECT_GE(held.hblkhd, freed.hblkhd + size) << "the block was not a mapping of its own";
        EXPECT_LT(freed.fordblks, held.fordblks + size) << "the heap keeps the freed block";
    }
}

// A thread that made many smaller blocks and one that outlives it, above
// them in its heap, and freed the rest before it ended: the heap cannot
// shrink past the one in use, and what lies below it goes back on request.
TEST(FreedMemory, WhatAnEndedThreadLeftInItsHeapGoesBack) {
    give_back_large_blocks();
    constexpr std::size_t kBlock = std::size_t{64} << 10, kBlocks = 512;  // 32 MiB
    void* kept = nullptr;
    std::thread([&kept] {
        std::vector<void*> blocks;
        blocks.reserve(kBlocks);  // no freed hole below the blocks to put the last one in
        for (std::size_t i = 0; i < kBlocks; ++i) {
            blocks.push_back(std::malloc(kBlock));
            std::memset(blocks.back(), 1, kBlock);
        }
        kept = std::malloc(64);
        for (void* b : blocks) std::free(b);
    }).join();
    const long left = resident_kib();
    give_back_freed_memory();
    EXPECT_GE(left - resident_kib(), 24 * 1024) << "of 32 MiB freed";
    std::free(kept);
}

}  // namespace
}  // namespace ov::platform::memory
