/*
 * Tests that the blackout cache returns its rectangles only while they are younger than the age
 * asked for, and that the scanner thread runs until its flag is set.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ov/capture/blackout.h"

namespace ov::capture {
namespace {

using namespace std::chrono_literals;

TEST(BlackoutCache, SnapshotOnlyOfAFreshStore) {
    BlackoutCache cache;
    EXPECT_TRUE(cache.snapshot(1s).empty());
    cache.store({BlackoutRect{1, 2, 3, 4}});
    EXPECT_EQ(cache.snapshot(1s), (std::vector<BlackoutRect>{{1, 2, 3, 4}}));
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(cache.snapshot(1ms).empty());
}

TEST(BlackoutScanner, StoresEmptyListsUntilStopped) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto cache = std::make_shared<BlackoutCache>();
    // Starts with a rectangle so that the loop below has a change to wait for.
    cache->store({BlackoutRect{0, 0, 10, 10}});
    std::thread scanner([=] { run_blackout_scanner(stop, cache); });
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!cache->snapshot(1s).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(cache->snapshot(1s).empty());
    // Must come before the join, which waits for the scanner to return.
    stop->store(true);
    scanner.join();
}

}  // namespace
}  // namespace ov::capture
