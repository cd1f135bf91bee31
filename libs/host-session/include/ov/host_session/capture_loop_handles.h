// The shared settings of one capture run. The owner (agent or in-app host)
// creates them, changes them from the viewer's commands and keeps its own
// references; the loops read them. Each setting is its own shared cell, so a
// thread can be handed exactly the cells it needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ov/host_session/video_hold.h"

namespace ov::host_session {

// A value behind its own mutex, held only to copy or replace it: never across
// capture, encoding or sending, and never together with another cell's lock.
template <class T>
class GuardedCell {
public:
    GuardedCell() = default;
    explicit GuardedCell(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
    }
    // Whether the value equals `other`, compared under the lock (no copy).
    bool equals(const T& other) const {
        std::lock_guard lock(mu_);
        return value_ == other;
    }

private:
    mutable std::mutex mu_;
    T value_{};
};

// The captured display's place on the desktop. Only x and y are read (as the
// origin of blackout rectangles); width and height complete the picture.
struct MonitorRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const MonitorRect&) const = default;
};

using CaptureScale = std::pair<std::uint32_t, std::uint32_t>;

struct CaptureLoopHandles {
    // A key frame is wanted for the next encoded picture; consumed with an
    // exchange so a request made meanwhile is not lost.
    std::shared_ptr<std::atomic<bool>> force_keyframe;
    // Quality level: 0 low, 1 medium, 2 high; above 2 counts as high.
    std::shared_ptr<std::atomic<std::uint8_t>> quality;
    // The id of the display to capture; absent: the capture's default display.
    std::shared_ptr<GuardedCell<std::optional<std::string>>> selected_monitor;
    // The run must end.
    std::shared_ptr<std::atomic<bool>> stop;
    // Written by the capture loop only.
    std::shared_ptr<GuardedCell<std::optional<MonitorRect>>> active_monitor_rect;
    // Encode nothing.
    std::shared_ptr<std::atomic<bool>> paused;
    // Size of the pictures to encode; absent: the captured size.
    std::shared_ptr<GuardedCell<std::optional<CaptureScale>>> capture_scale;
    // Held while the viewer's send path is full (set by the session's writer).
    std::shared_ptr<VideoHold> video_hold;
    // The bit rate the viewer's path carries, kilobits per second; 0: no
    // limit. The loop encodes at the lower of this and its quality's rate.
    std::shared_ptr<std::atomic<std::uint32_t>> bitrate_kbps;

    // Fresh cells with the capture agent's start values: high quality, no
    // monitor chosen, paused until the daemon resumes it.
    static CaptureLoopHandles agent_defaults() {
        return with_start_values(/*quality=*/2, /*paused=*/true);
    }

    // Fresh cells with the given quality and pause state, nothing else set.
    static CaptureLoopHandles with_start_values(std::uint8_t quality, bool paused) {
        CaptureLoopHandles h;
        h.force_keyframe = std::make_shared<std::atomic<bool>>(false);
        h.quality = std::make_shared<std::atomic<std::uint8_t>>(quality);
        h.selected_monitor = std::make_shared<GuardedCell<std::optional<std::string>>>();
        h.stop = std::make_shared<std::atomic<bool>>(false);
        h.active_monitor_rect = std::make_shared<GuardedCell<std::optional<MonitorRect>>>();
        h.paused = std::make_shared<std::atomic<bool>>(paused);
        h.capture_scale = std::make_shared<GuardedCell<std::optional<CaptureScale>>>();
        h.video_hold = std::make_shared<VideoHold>();
        h.bitrate_kbps = std::make_shared<std::atomic<std::uint32_t>>(0);
        return h;
    }
};

}  // namespace ov::host_session
