/*
 * Drives OpusPipeline with a scripted source in place of a real capture, using the real Opus
 * encoder. The tests cover the opening silence, the gathering of odd-sized blocks into frames,
 * error passing and the timestamp clock. Each builds a Fixture, queues results in its script and
 * then looks at the packets, the number of pulls and the samples left over.
 */
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <memory>
#include <vector>

#include "fake_audio_source.h"
#include "ov/audio/opus_pipeline.h"

namespace ov::audio {
namespace {

using testing::FakeAudioSource;
using testing::FakeScript;

// The script is shared with the fake source, so a test can still queue blocks and read the pull
// count after the pipeline has taken the source. It must stay declared before pipeline, whose
// initializer calls make() and reads it.
struct Fixture {
    std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
    OpusPipeline pipeline = make();

    OpusPipeline make() {
        auto p = OpusPipeline::create(std::make_unique<FakeAudioSource>(script));
        // Thrown because ASSERT macros work only in functions that return void.
        if (!p) throw std::runtime_error(p.error().to_string());
        return std::move(*p);
    }
    // Uses up the two silence packets so that the next call reaches the source. The clock then
    // stands at 40'000.
    void skip_silence() {
        for (int i = 0; i < 2; ++i) {
            auto r = pipeline.next_packet();
            if (!r || !*r) throw std::runtime_error("no silence packet");
        }
    }
};

// Only the length matters to the tests. The values repeat every 100 samples and stay between 0 and
// 0.495, within the normal float range.
SampleBlock ramp(std::size_t n) {
    SampleBlock b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<float>(i % 100) / 200.0f;
    return b;
}

TEST(OpusPipeline, StartsWithTwoSilencePacketsWithoutTouchingTheSource) {
    Fixture f;
    for (std::uint64_t pts : {0u, 20'000u}) {
        auto r = f.pipeline.next_packet();
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->pts_us, pts);
        EXPECT_FALSE((*r)->data.empty());
        EXPECT_LE((*r)->data.size(), kMaxPacketBytes);
        EXPECT_EQ(opus_packet_get_nb_samples((*r)->data.data(), static_cast<opus_int32>((*r)->data.size()), 48000),
                  960);
    }
    EXPECT_EQ(f.script->pulls, 0);

    auto third = f.pipeline.next_packet();
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->has_value()) << "the fake source gave an empty block";
    EXPECT_EQ(f.script->pulls, 1);
}

// Per call: the block the source hands out (if any pull happens), whether a
// packet comes out, and what is left over.
TEST(OpusPipeline, AccumulatesBlocksOfAnySizeIntoWholePackets) {
    struct Step {
        std::size_t block;  // 0: the source has nothing queued (empty block)
        bool packet;
        int pulls_after;
        std::size_t left;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A frame takes 1920 samples. 1000 + 1000 leaves 80. A block of 4000 leaves 2080, which serves
    // the second call without a pull and leaves 160; the third call has to pull, gets an empty
    // block and keeps the 160.
    const std::vector<Case> cases{
        {"two blocks of 1000", {{1000, false, 1, 1000}, {1000, true, 2, 80}}},
        {"one block of 4000",
         {{4000, true, 1, 2080}, {0, true, 1, 160}, {0, false, 2, 160}}},
        {"exactly one packet", {{1920, true, 1, 0}}},
        {"empty block", {{0, false, 1, 0}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Fixture f;
        f.skip_silence();
        std::uint64_t pts = 40'000;
        for (const auto& step : tc.steps) {
            if (step.block) f.script->results.push_back(ramp(step.block));
            auto r = f.pipeline.next_packet();
            ASSERT_TRUE(r) << r.error().to_string();
            ASSERT_EQ(r->has_value(), step.packet);
            if (step.packet) {
                EXPECT_EQ((*r)->pts_us, pts);
                pts += 20'000;
            }
            EXPECT_EQ(f.script->pulls, step.pulls_after);
            EXPECT_EQ(f.pipeline.pending_samples(), step.left);
        }
    }
}

TEST(OpusPipeline, SourceErrorBecomesTheErrorOfNextPacket) {
    Fixture f;
    f.skip_silence();
    f.script->results.push_back(fail("audio capture stream closed"));
    auto r = f.pipeline.next_packet();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "audio capture stream closed");
}

// Calls encode_frame directly, so no silence comes first and the clock starts at 0. After 1000
// frames of 20 ms the next one starts at 20'000'000 microseconds.
TEST(OpusPipeline, TimestampCountsEncodedSamples) {
    Fixture f;
    const std::vector<float> frame(kFrameSamples, 0.25f);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(f.pipeline.encode_frame(frame));
    auto packet = f.pipeline.encode_frame(frame);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->pts_us, 20'000'000u);

    // A refused frame does not move the clock.
    auto wrong = f.pipeline.encode_frame(std::vector<float>(100));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "opus encode: a frame holds 1920 samples, not 100");
    // 1001 frames were accepted before this one, so it starts at 1001 * 20'000.
    EXPECT_EQ(f.pipeline.encode_frame(frame)->pts_us, 20'020'000u);
}

}  // namespace
}  // namespace ov::audio
