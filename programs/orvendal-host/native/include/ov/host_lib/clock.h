// Time for the application's periodic tasks. Loops take a clock and their
// periods from the caller, so tests drive them with a manual clock instead
// of waiting for real seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace ov::host_lib {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Waits until `when`; false when `stop` was requested first.
    virtual bool sleep_until(time_point when, std::stop_token stop) = 0;
};

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    bool sleep_until(time_point when, std::stop_token stop) override;

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
};

// Time moves only through advance(); sleepers wake when it passes their time.
class ManualClock final : public Clock {
public:
    time_point now() const override;
    bool sleep_until(time_point when, std::stop_token stop) override;
    void advance(std::chrono::nanoseconds by);
    // The number of threads blocked in sleep_until right now.
    int sleepers() const;
    // Waits (in real time, bounded) until at least n threads sleep.
    bool wait_for_sleepers(int n, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable_any cv_;
    time_point now_{};
    int sleepers_ = 0;
};

}  // namespace ov::host_lib
