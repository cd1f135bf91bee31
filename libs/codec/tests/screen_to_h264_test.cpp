/*
 * Checks capture, encoder and decoder as one chain and judges it by the PSNR between the decoded
 * picture and the pixels first painted. The painted buffer is both the drawing source and the
 * reference, and a single captured frame feeds every encode.
 */
#include <gtest/gtest.h>

#include "h264_decoder.h"
#include "ov/capture/screen_capture.h"
#include "ov/codec/encoder.h"
#include "ov/testing/fixtures.h"
#include "x_test_client.h"

namespace ov::codec {
namespace {

using namespace std::chrono_literals;

// The whole road of one picture on this machine: painted on a test X server,
// captured, encoded at the highest quality, decoded by a fresh decoder.
TEST(ScreenToH264, PaintedScreenDecodesBackAtHighQuality) {
    ov::testing::XvfbServer server({.width = 320, .height = 240, .depth = 24});
    platform::screen::testing::XTestClient painter(server.display());
    const auto painted = testing::painted_picture(320, 240, 320 * 4);
    painter.put_bgrx(0, 0, 320, 240, painted);

    auto services = platform::screen::open_screen_services(server.display());
    ASSERT_TRUE(services);
    auto capture = capture::new_platform_capture(*services, std::nullopt);
    ASSERT_TRUE(capture->start());
    // Starts as an error, to be replaced by the first attempt.
    Result<capture::Frame> frame = fail("none");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // A capture may have no frame yet, so it is asked again for up to five seconds.
    do frame = capture->next_frame();
    while (!frame && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(frame) << frame.error().to_string();

    auto encoder = Encoder::open(frame->width, frame->height, 30, 5000);
    ASSERT_TRUE(encoder);
    testing::H264Decoder decoder;
    double psnr = 0;
    bool first_key = false;
    for (int i = 0; i < 3; ++i) {
        auto packets = encoder->encode_bgra(frame->data(), frame->stride);
        ASSERT_TRUE(packets);
        for (const auto& p : *packets) {
            if (i == 0) first_key = p.keyframe;
            // Each decoded picture overwrites the value, so the last one is judged.
            for (const auto& d : decoder.decode(p.bytes)) psnr = testing::psnr_bgra(d, 320, 240, painted.data(), 320 * 4);
        }
    }
    EXPECT_TRUE(first_key);
    // 35 dB allows a mean squared error of about 20.6, roughly 4.5 steps per channel.
    EXPECT_GE(psnr, 35.0);
}

}  // namespace
}  // namespace ov::codec
