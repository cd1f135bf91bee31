// Areas of the desktop the capture loop paints black before encoding, kept
// fresh by the scanner thread "ov-blackout-scanner". No window on this
// platform asks to be hidden, so the scanner stores empty lists.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ov::capture {

// Desktop coordinates; right and bottom exclusive.
struct BlackoutRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    bool operator==(const BlackoutRect&) const = default;
};

class BlackoutCache {
public:
    void store(std::vector<BlackoutRect> rects);
    // The stored list when it is at most `max_age` old, else an empty list.
    std::vector<BlackoutRect> snapshot(std::chrono::steady_clock::duration max_age) const;

private:
    mutable std::mutex mu_;
    std::vector<BlackoutRect> rects_;
    std::optional<std::chrono::steady_clock::time_point> updated_;
};

// The scanner thread's body: refreshes the cache every 50 ms until `stop`.
void run_blackout_scanner(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<BlackoutCache> cache);

}  // namespace ov::capture
