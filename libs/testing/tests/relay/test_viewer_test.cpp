// The test viewer against a stand-in host through the test relay: keys,
// every frame kind, input back to the host and the checks that catch a
// faulty host. The paths it takes are in test_viewer_paths_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <cmath>

#include "viewer_with_host.h"

namespace ov::testing::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sends the viewer many kinds of frame and checks what it made of them. The primary stream
// delivers in order, so the clipboard text, sent last on it, also marks the arrival of everything
// sent there before it. Audio travels on a stream of its own and needs a separate wait.
TEST_F(ViewerWithHostTest, OpensEveryStreamAndDecodesWhatTheHostSends) {
    pair();
    EXPECT_EQ(viewer.host_public_key(), host.host_public);
    EXPECT_EQ(relay->joins().at(0).e2e_pubkey, viewer.public_key());
    EXPECT_THAT(viewer.relay_messages(), ::testing::ElementsAre("ViewerJoined", "PeerConnected", "PeerCandidate"));

    auto key = key_frame();
    // Video and audio frames carry a timestamp; the other kinds below pass 0, since a timestamp on
    // a cursor kind, for one, is recorded as a fault.
    send_primary(1'000'000, 1, key.bytes);
    send_primary(0, 0x200, bytes_of(R"({"backend":"libx264","hardware":false})"));
    send_primary(0, 0x10, bytes_of(R"({"monitors":[{"id":"1","name":"Display 1","width":1920,"height":1080,)"
                                   R"("is_primary":true,"is_selected":true,"available_modes":[]}]})"));
    send_primary(0, 0x4, {2});
    // Two big-endian floats: 3F000000 is 0.5 and 3E800000 is 0.25, the pair that cursor_position()
    // must return below.
    send_primary(0, 0x20, {0x3F, 0x00, 0x00, 0x00, 0x3E, 0x80, 0x00, 0x00});
    send_primary(0, 0x8, bytes_of(R"({"cmd":"set_quality","error":null})"));
    send_primary(0, 0x800, bytes_of(R"({"locked":true})"));
    send_primary(0, 0x40, bytes_of("copied"));

    int err = 0;
    OpusEncoder* opus = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<float> silence(960 * 2, 0.0f);
    std::vector<std::uint8_t> packet(4000);
    // 960 samples per channel at 48000 Hz make 20 ms, a frame length Opus accepts. The input holds
    // 1920 floats because the two channels are interleaved.
    const int n = opus_encode_float(opus, silence.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
    opus_encoder_destroy(opus);
    ASSERT_GT(n, 0);
    packet.resize(static_cast<std::size_t>(n));
    auto audio_frame = session_frame(20000, 0x100, packet);
    // Audio has to go out on the audio stream under that stream's own key; the same flag on the
    // primary stream is a fault.
    ASSERT_TRUE(run_for(io, StandInHost::send(host.audio->send, *host.audio_h2v, audio_frame)));

    auto picture = frame_where([](const Picture& p) { return p.width == kWidth; }, 5s);
    ASSERT_TRUE(picture) << picture.error().to_string();
    EXPECT_TRUE(picture->keyframe);
    EXPECT_EQ(picture->pts_us, 1'000'000u);
    // Both points lie 10 pixels in from the outer edges, far from the colour border at x = 64
    // where lossy coding can blend the halves. The limits 180 and 80 leave room for coding loss
    // around the painted 230 and 20.
    auto left = picture->at(10, kHeight / 2), right = picture->at(kWidth - 10, kHeight / 2);
    EXPECT_GT(left[2], 180);   // blue on the left
    EXPECT_LT(left[0], 80);
    EXPECT_GT(right[0], 180);  // red on the right
    EXPECT_LT(right[2], 80);

    ASSERT_TRUE(eventually([](const ViewerStats& s) { return s.audio_packets >= 1; }));
    ASSERT_TRUE(eventually(
        [](const ViewerStats& s) {
            return s.clipboard_texts == 1 && s.file_stream_messages == 1 && s.lock_states == 1;
        },
        5s));
    auto stats = viewer.stats();
    EXPECT_EQ(stats.frames, 1u);
    EXPECT_EQ(stats.keyframes, 1u);
    EXPECT_EQ(stats.wake_frames, 1u);
    // Samples are counted per channel, so one packet gives 960 here while the PCM below holds 1920
    // floats. The wake frame adds none.
    EXPECT_EQ(stats.audio_samples, 960u);
    const auto pcm = viewer.recent_audio();
    ASSERT_EQ(pcm.size(), 960u * 2);
    // Index 960 is the left sample at position 480, the middle of the packet.
    EXPECT_LT(std::abs(pcm[960]), 0.01f) << "silence decodes to silence";
    EXPECT_EQ(viewer.encoder_info()->backend, "libx264");
    EXPECT_EQ(viewer.monitors()->monitors.at(0).name, "Display 1");
    EXPECT_EQ(viewer.cursor_kind(), proto::CursorKind::Text);
    EXPECT_EQ(viewer.cursor_position(), std::pair(0.5f, 0.25f));
    EXPECT_EQ(viewer.host_control_results().at(0).cmd, "set_quality");
    EXPECT_EQ(viewer.host_locked(), true);
    EXPECT_EQ(viewer.clipboard_texts().at(0), "copied");
    EXPECT_EQ(viewer.file_stream_messages().at(0), R"({"kind":"Hello"})");
    EXPECT_THAT(viewer.faults(), IsEmpty());

    // Input comes back sealed, in order.
    ASSERT_TRUE(viewer.send_input(proto::InputEvent{proto::InputEvent::MouseMove{0.25f, 0.75f}}));
    // A host control command shares the stream with input, as one alternative of InputEvent, so
    // the host's second read must yield it.
    ASSERT_TRUE(viewer.send_host_control(proto::HostControlCmd{proto::host_control_cmd::SetQuality{proto::Quality::High}}));
    auto first = run_for(io, host.read_input(host.relay.control->recv)).value();
    auto second = run_for(io, host.read_input(host.relay.control->recv)).value();
    EXPECT_EQ(std::get<proto::InputEvent::MouseMove>(first).y, 0.75f);
    EXPECT_TRUE(std::holds_alternative<proto::InputEvent::HostControl>(second));
}

// Whether the audio stream must open with the wake frame is the viewer's
// expectation of its host: the daemon's host writes one, the in-app host none.
class AudioOpeningTest : public ViewerWithHostTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

// Runs for all four pairs of expected and sent. A mismatch adds a fault but costs no audio: the
// three packets are still counted and decoded.
TEST_P(AudioOpeningTest, TheWakeFrameIsChecked) {
    const auto [expect_wake, send_wake] = GetParam();
    // The first two arguments repeat pair()'s defaults, only to reach the two wake settings behind
    // them.
    pair(false, 64u << 20, expect_wake, send_wake);
    for (int i = 0; i < 3; ++i) {
        // The timestamps run 20000, 40000, 60000: one 20 ms packet is a step of 20000
        // microseconds.
        auto frame = session_frame(20000 * (i + 1), 0x100, tone_packet());
        ASSERT_TRUE(run_for(io, StandInHost::send(host.audio->send, *host.audio_h2v, frame)));
    }
    ASSERT_TRUE(eventually([](const ViewerStats& s) { return s.audio_packets >= 3; }));
    // The wake frame would come before the packets, so its count is settled once three packets are
    // in.
    EXPECT_EQ(viewer.stats().wake_frames, send_wake ? 1u : 0u);
    const auto pcm = viewer.recent_audio();
    EXPECT_EQ(pcm.size(), 3u * 960 * 2);
    // The tone peaks at 0.5 before coding; 0.2 tolerates codec loss, yet decoded silence stays far
    // below it.
    EXPECT_GT(*std::max_element(pcm.begin(), pcm.end()), 0.2f) << "the tone is heard";
    if (expect_wake == send_wake) {
        EXPECT_THAT(viewer.faults(), IsEmpty());
    } else {
        // A single expected entry also shows that the mismatch is reported once, not again for
        // each packet.
        EXPECT_THAT(viewer.faults(), ::testing::ElementsAre(send_wake ? "an audio wake frame from a host that sends none"
                                                                      : "the audio stream does not open with the wake frame"));
    }
}

INSTANTIATE_TEST_SUITE_P(ExpectedAndSent, AudioOpeningTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST_F(ViewerWithHostTest, RecordsMalformedFramesAsFaults) {
    pair();
    // A start code followed by a NAL header of 0x41, whose low five bits give type 1, a non-IDR
    // slice. An IDR slice has type 5, so the key frame flag sent with it contradicts the content.
    const auto idr_less = std::vector<std::uint8_t>{0, 0, 0, 1, 0x41, 0x9a, 0x00};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> plaintext;
        const char* fault;
    };
    // Each plaintext is sealed with the right key and sent as it stands, so the record opens and
    // the fault can only come from the frame inside.
    const Case cases[] = {
        {"short header", std::vector<std::uint8_t>(10), "no whole header"},
        {"length too long", [] {
             auto f = session_frame(0, 0x40, bytes_of("abc"));
             // Byte 12 is the low byte of the payload length in the header; the frame was built
             // with 3, so it now claims 5.
             f[12] = 5;
             return f;
         }(), "announces 5 payload bytes but carries 3"},
        {"two bits", session_frame(0, 0x3, {}), "name no single kind"},
        {"unknown bit", session_frame(0, 0x4000, {}), "name no single kind"},
        {"timestamp on a cursor kind", session_frame(7, 0x4, {1}), "timestamp 7"},
        {"cursor kind out of range", session_frame(0, 0x4, {14}), "out of range"},
        {"short cursor position", session_frame(0, 0x20, {0, 0, 0, 0}), "not 8"},
        {"audio on the primary stream", session_frame(5, 0x100, {1, 2}), "audio frame on the primary stream"},
        {"monitor list that does not parse", session_frame(0, 0x10, bytes_of("{")), "does not parse"},
        {"key frame without IDR", session_frame(1, 0x1, idr_less), "without an IDR slice"},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run_for(io, StandInHost::send(host.relay.control->send, *host.primary_h2v, c.plaintext)));
        ++expected;
        // Faults add up over the loop, so a new case must cause exactly one: with two, the next
        // case's wait would be met before its own frame arrived.
        ASSERT_TRUE(eventually([&](const ViewerStats& s) { return s.faults >= expected; }, 5s));
        EXPECT_THAT(viewer.faults().back(), HasSubstr(c.fault));
    }
    EXPECT_FALSE(viewer.stats().primary_ended);  // framing intact: the stream goes on

    // A record sealed with another key ends the primary stream.
    ASSERT_TRUE(run_for(io, StandInHost::send(host.relay.control->send, *host.fileop_h2v, session_frame(0, 0x4, {1}))));
    ASSERT_TRUE(eventually([](const ViewerStats& s) { return s.primary_ended; }, 5s));
    EXPECT_THAT(viewer.faults().back(), HasSubstr("primary record does not open"));
}

TEST_F(ViewerWithHostTest, AFrameAboveTheLimitIsAFault) {
    pair(false, 1000);
    send_primary(0, 0x40, std::vector<std::uint8_t>(984, 'a'));  // 1000 bytes: the limit
    // With the 16-byte header this is 1001 bytes, and sealing adds 16 more: 1017, against a
    // largest record of 1000 + 16 = 1016.
    send_primary(0, 0x40, std::vector<std::uint8_t>(985, 'a'));
    // An oversized record ends the stream, unlike a malformed frame inside a good record. The text
    // at the limit was delivered first, hence the count of one.
    ASSERT_TRUE(eventually([](const ViewerStats& s) { return s.primary_ended; }, 5s));
    EXPECT_EQ(viewer.stats().clipboard_texts, 1u);
    EXPECT_THAT(viewer.faults(), ::testing::ElementsAre(HasSubstr("frame exceeds max_len: 1017 > 1016")));
}

TEST_F(ViewerWithHostTest, WithoutDecodingCountsAndTimesEveryVideoFrame) {
    pair(false, 64u << 20, true, true, /*decode_video=*/false);
    auto key = key_frame();
    // A real encoded picture, since a frame flagged as key is checked for an IDR slice.
    send_primary(1000, 1, key.bytes);
    // Sized like video, but no H.264: nothing tries to decode it.
    send_primary(2000, 0, std::vector<std::uint8_t>(5000, 0x41));
    ASSERT_TRUE(eventually([](const ViewerStats& s) { return s.frames == 2; }));
    const auto stats = viewer.stats();
    EXPECT_EQ(stats.keyframes, 1u);
    EXPECT_EQ(stats.pictures, 0u);
    // An attempt to decode the filler would show up here, so zero confirms that the decoder was
    // left out.
    EXPECT_EQ(stats.decode_errors, 0u);
    const auto arrivals = viewer.video_arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].pts_us, 1000u);
    EXPECT_EQ(arrivals[1].pts_us, 2000u);
    // The size is that of the payload alone, without the 16-byte header.
    EXPECT_EQ(arrivals[1].bytes, 5000u);
    EXPECT_LE(arrivals[0].arrived, arrivals[1].arrived);
    EXPECT_THAT(viewer.faults(), IsEmpty());
}

}  // namespace
}  // namespace ov::testing::test
