/*
 * Keeps a time-stamped list of rectangles that one thread refreshes and others read under the same
 * mutex. Readers get a copy, so a later store cannot change what they hold.
 */
#include "ov/capture/blackout.h"

#include <thread>

#include "ov/base/log.h"

namespace ov::capture {
namespace {
const ov::log::Target kBlackoutLog{"orvendal_capture::win_blackout"};
}

void BlackoutCache::store(std::vector<BlackoutRect> rects) {
    std::lock_guard lock(mu_);
    rects_ = std::move(rects);
    updated_ = std::chrono::steady_clock::now();
}

std::vector<BlackoutRect> BlackoutCache::snapshot(std::chrono::steady_clock::duration max_age) const {
    std::lock_guard lock(mu_);
    // Before the first store there is no time to measure an age from.
    if (!updated_) return {};
    if (std::chrono::steady_clock::now() - *updated_ > max_age) return {};
    return rects_;
}

// Relaxed order suffices, as the flag publishes no other data; a stop may go unnoticed for about
// one sleep.
void run_blackout_scanner(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<BlackoutCache> cache) {
    while (!stop->load(std::memory_order_relaxed)) {
        cache->store({});
        // sleep_for resumes after a signal with the time that remains.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kBlackoutLog.info("blackout scanner exiting (shutdown)");
}

}  // namespace ov::capture
