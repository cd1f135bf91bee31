/*
 * Provides two clocks whose sleeps a stop request can end early: one waits in real time, the other
 * moves only through advance, so a test can wait for sleepers and then move time.
 */
#include "ov/host_lib/clock.h"

namespace ov::host_lib {

bool SteadyClock::sleep_until(time_point when, std::stop_token stop) {
    std::unique_lock lock(mu_);
    // The predicate never holds, so only the deadline or a stop ends the wait.
    cv_.wait_until(lock, stop, when, [] { return false; });
    return !stop.stop_requested();
}

Clock::time_point ManualClock::now() const {
    std::lock_guard lock(mu_);
    return now_;
}

bool ManualClock::sleep_until(time_point when, std::stop_token stop) {
    std::unique_lock lock(mu_);
    ++sleepers_;
    // Wakes wait_for_sleepers, which shares this condition variable.
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return now_ >= when; });
    --sleepers_;
    return !stop.stop_requested();
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    {
        std::lock_guard lock(mu_);
        now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
    }
    cv_.notify_all();
}

int ManualClock::sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_;
}

bool ManualClock::wait_for_sleepers(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace ov::host_lib
