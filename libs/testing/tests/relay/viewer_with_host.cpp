/*
 * Builds both ends of a relay session for a test and keeps them moving. SetUp starts the relay,
 * registers the host on it and opens the encoder; pair() then joins the viewer and opens the side
 * streams, and has to run before anything is sent. The host makes progress only while the test's
 * thread runs io, so the waiting helpers alternate short runs of it with short waits on the
 * viewer.
 */
#include "viewer_with_host.h"

#include <opus.h>

#include <cmath>
#include <future>

namespace ov::testing::test {

std::vector<std::uint8_t> two_colour_picture() {
    std::vector<std::uint8_t> px(kWidth * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Rows are packed without padding, which is why key_frame() passes a stride of kWidth
            // * 4. The first red pixel, x = 64 in row 0, starts at byte 256.
            auto* p = px.data() + (y * kWidth + x) * 4;
            const bool left = x < kWidth / 2;
            p[0] = left ? 230 : 20;  // B
            p[1] = 20;               // G
            p[2] = left ? 20 : 230;  // R
            p[3] = 255;
        }
    return px;
}

void ViewerWithHostTest::SetUp() {
    relay = TestRelay::start().value();
    host = run_for(io, StandInHost::register_at(io.get_executor(), relay->address(), relay->fingerprint(), "pw"))
               .value();
    auto enc = codec::Encoder::open(kWidth, kHeight, 30, 1000);
    ASSERT_TRUE(enc) << enc.error().to_string();
    encoder.emplace(std::move(*enc));
}

void ViewerWithHostTest::pair(bool direct, std::size_t max_frame_bytes, bool expect_wake, bool send_wake,
                              bool decode_video) {
    TestViewer::JoinOptions o;
    o.max_frame_bytes = max_frame_bytes;
    o.audio_wake_frame = expect_wake;
    o.decode_video = decode_video;
    o.relay_addr = relay->address();
    o.fingerprint_hex = relay->fingerprint_hex();
    o.code = host.code.display();
    o.password = "pw";
    o.direct = direct;
    // The lambda borrows o and this. That holds even if the assertion below returns early, because
    // the future's destructor waits for the thread to finish.
    auto joined = std::async(std::launch::async, [&] { return viewer.join(o, 5s); });
    ASSERT_TRUE(run_for(io, host.await_viewer()));
    auto status = joined.get();
    ASSERT_TRUE(status) << status.error().to_string();
    ASSERT_TRUE(run_for(io, host.open_side_streams(send_wake)));
}

codec::EncodedPacket ViewerWithHostTest::key_frame() {
    encoder->request_keyframe();
    const auto px = two_colour_picture();
    // An encoder may take a picture without giving a packet yet, so the same picture is fed up to
    // ten times and the first packet returned.
    for (int i = 0; i < 10; ++i) {
        auto packets = encoder->encode_bgra(px, kWidth * 4);
        if (packets && !packets->empty()) return (*packets)[0];
    }
    // Throws because a gtest ASSERT can only be used in a function returning void.
    throw std::runtime_error("encoder gave no packet");
}

std::vector<std::uint8_t> ViewerWithHostTest::tone_packet() {
    int err = 0;
    OpusEncoder* opus = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    std::vector<float> pcm(960 * 2);
    // 1000 Hz at 48000 Hz is 48 samples per period, so 960 samples hold 20 whole periods.
    for (int i = 0; i < 960; ++i) pcm[2 * i] = pcm[2 * i + 1] = 0.5f * std::sin(2 * M_PI * 1000 * i / 48000.0);
    std::vector<std::uint8_t> packet(4000);
    const int n = opus_encode_float(opus, pcm.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
    opus_encoder_destroy(opus);
    // Opus reports an error as a negative length, which becomes an empty packet here.
    packet.resize(static_cast<std::size_t>(std::max(n, 0)));
    return packet;
}

::testing::AssertionResult ViewerWithHostTest::eventually(std::function<bool(const ViewerStats&)> pred,
                                                          std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        drain(io, 10ms);
        // The wait is kept to 1 ms since the host stands still during it; one long wait could miss
        // frames not yet sent.
        if (viewer.wait_for(pred, 1ms)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "viewer condition not met in time";
}

Result<Picture> ViewerWithHostTest::frame_where(std::function<bool(const Picture&)> pred,
                                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        drain(io, 10ms);
        // A short wait without a match is no failure yet; the error is given only after the whole
        // limit.
        if (auto p = viewer.wait_for_frame(pred, 1ms)) return p;
    }
    return fail("no matching picture in time");
}

void ViewerWithHostTest::send_primary(std::uint64_t pts, std::uint32_t flags, std::vector<std::uint8_t> payload) {
    // A failed assertion leaves only this helper; the test is marked failed but runs on.
    ASSERT_TRUE(run_for(io, host.send_primary(pts, flags, std::move(payload))));
}

}  // namespace ov::testing::test
