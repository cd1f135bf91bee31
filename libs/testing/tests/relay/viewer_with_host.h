// The test viewer's fixture for its tests: the test relay, a stand-in host
// registered on it, an encoder for the pictures the host sends and the
// viewer under test. Compiled once, in viewer_with_host.cpp.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ov/codec/encoder.h"
#include "ov/testing/test_viewer.h"
#include "stand_in_host.h"

namespace ov::testing::test {

inline constexpr int kWidth = 128, kHeight = 96;

// A BGRA picture: left half blue, right half red.
std::vector<std::uint8_t> two_colour_picture();

class ViewerWithHostTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Joins from another thread while this one serves the stand-in host.
    void pair(bool direct = false, std::size_t max_frame_bytes = 64u << 20, bool expect_wake = true,
              bool send_wake = true, bool decode_video = true);

    // The next access unit of the painted picture, as a key frame.
    codec::EncodedPacket key_frame();

    // One 20 ms Opus packet of a 1 kHz tone at half scale.
    static std::vector<std::uint8_t> tone_packet();

    // Waits while the stand-in host's io_context keeps running, so that what
    // it wrote actually leaves.
    ::testing::AssertionResult eventually(std::function<bool(const ViewerStats&)> pred,
                                          std::chrono::milliseconds limit = 5s);

    Result<Picture> frame_where(std::function<bool(const Picture&)> pred, std::chrono::milliseconds limit = 5s);

    void send_primary(std::uint64_t pts, std::uint32_t flags, std::vector<std::uint8_t> payload);

    asio::io_context io;
    std::unique_ptr<TestRelay> relay;
    StandInHost host;
    std::optional<codec::Encoder> encoder;
    TestViewer viewer;
};

}  // namespace ov::testing::test
