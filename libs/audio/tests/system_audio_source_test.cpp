/*
 * Checks SystemAudioSource on a bare queue, with a null capture, so no audio server is needed.
 * Each test holds or drops one end of the queue to bring about a full queue, a wait without data
 * or a closed stream. The last one puts the source under an OpusPipeline to see the error arrive
 * there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "ov/audio/block_queue.h"
#include "ov/audio/opus_pipeline.h"
#include "ov/audio/system_audio_source.h"

namespace ov::audio {
namespace {

using namespace std::chrono_literals;

TEST(SystemAudioSource, FullQueueDropsAndDrainsBeforeReportingClosed) {
    auto [sender, receiver] = make_block_queue();
    // The default queue holds 16 blocks. The 17th, i = 16, is refused at once and the older ones
    // stay, so blocks 0 to 15 come out below in the order they went in.
    for (int i = 0; i < 17; ++i) EXPECT_EQ(sender.try_send(SampleBlock{float(i), float(i)}), i < 16) << i;
    { auto gone = std::move(sender); }

    SystemAudioSource source(nullptr, std::move(receiver));
    for (int i = 0; i < 16; ++i) {
        auto block = source.next();
        ASSERT_TRUE(block) << block.error().to_string();
        EXPECT_EQ(*block, (SampleBlock{float(i), float(i)}));
    }
    auto closed = source.next();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().to_string(), "audio capture stream closed");
}

TEST(SystemAudioSource, NothingArrivingGivesAnEmptyBlockAfterTheWait) {
    // sender stays alive to the end of the test; if it were dropped, next() would report a closed
    // stream instead of waiting.
    auto [sender, receiver] = make_block_queue();
    SystemAudioSource source(nullptr, std::move(receiver));
    // Taken before next() sets its own deadline, so the measured time cannot fall short of
    // kNextWait.
    auto start = std::chrono::steady_clock::now();
    auto block = source.next();
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->empty());
    EXPECT_GE(waited, kNextWait);
    EXPECT_LT(waited, 2s) << "a bounded wait, even on a loaded machine";
}

TEST(SystemAudioSource, BlocksSentAfterTheConsumerIsGoneAreDiscarded) {
    auto [sender, receiver] = make_block_queue();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.try_send(SampleBlock{1, 1}));
}

// A capture whose output never got attached: the sending end is gone from the
// start, so the pipeline fails on its first pull, after the silence packets.
TEST(SystemAudioSource, PipelineReportsTheClosedStream) {
    auto [sender, receiver] = make_block_queue();
    { auto gone = std::move(sender); }
    auto pipeline = OpusPipeline::create(std::make_unique<SystemAudioSource>(nullptr, std::move(receiver)));
    ASSERT_TRUE(pipeline) << pipeline.error().to_string();
    // The silence packets do not touch the source, so they succeed although the stream is already
    // closed.
    for (int i = 0; i < 2; ++i) {
        auto silence = pipeline->next_packet();
        ASSERT_TRUE(silence && silence->has_value());
    }
    auto r = pipeline->next_packet();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "audio capture stream closed");
}

}  // namespace
}  // namespace ov::audio
