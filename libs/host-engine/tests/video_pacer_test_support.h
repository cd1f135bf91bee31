// What the video pacer's tests share: pictures of a size, made-up figures of
// a path, and a pacer on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "ov/host_engine/video_pacer.h"

namespace ov::host_engine::pacer_test {

using namespace std::chrono_literals;
using Clock = VideoPacer::Clock;
using transport::SendPathFigures;

inline VideoPacer::Frame delta(std::size_t bytes, std::uint64_t pts = 0) {
    return VideoPacer::Frame{.pts_us = pts, .keyframe = false, .data = std::vector<std::uint8_t>(bytes, 1)};
}
inline VideoPacer::Frame key(std::size_t bytes, std::uint64_t pts = 0) {
    return VideoPacer::Frame{.pts_us = pts, .keyframe = true, .data = std::vector<std::uint8_t>(bytes, 2)};
}

// A path paced at `bytes_per_second` with `unsent` bytes of backlog.
inline SendPathFigures path(std::uint64_t bytes_per_second, std::uint64_t unsent) {
    SendPathFigures f;
    f.pacing_rate = bytes_per_second;
    f.unsent = unsent;
    f.smoothed_rtt = 80ms;
    f.min_rtt = 80ms;
    f.cwnd = 64 * 1024;
    return f;
}

// 500 kB/s (4 Mbit/s): one frame interval is 16,666 bytes.
inline constexpr std::uint64_t kRate = 500'000;
inline constexpr std::uint64_t kInterval = kRate / 30;

// The size of one picture at `kbps`.
inline std::size_t picture_bytes(std::uint32_t kbps) { return static_cast<std::size_t>(kbps * 1000.0 / 8 / 30); }

struct Pacer : ::testing::Test {
    Clock::time_point t0 = Clock::time_point{} + 1000s;
    VideoPacer pacer{t0};
};

}  // namespace ov::host_engine::pacer_test
