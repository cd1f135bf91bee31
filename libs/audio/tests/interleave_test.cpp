/*
 * Checks how AudioHandler turns the buffer layouts of a capture callback into interleaved stereo
 * blocks, and which malformed input it discards. A table of cases is run one by one, each with its
 * own queue and handler, and the receiving end shows either the converted block or a closed queue.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ov/audio/audio_handler.h"
#include "ov/audio/block_queue.h"
#include "ov/audio/interleave.h"

namespace ov::audio {
namespace {

using platform::audio::SampleBuffer;

// The size is in bytes, not samples. The result only points into the vector, so the vector must
// outlive it.
SampleBuffer buf(const std::vector<float>& samples, std::uint32_t channels) {
    return {samples.data(), samples.size() * sizeof(float), channels};
}

// Each case goes through the handler and the queue, as the capture thread does.
TEST(AudioHandler, ConvertsEachBufferLayoutToInterleavedStereo) {
    const float a = 1, b = 2, c = 3, d = 4, e = 5;
    std::vector<float> ab{a, b}, abcde{a, b, c, d, e}, abcd{a, b, c, d}, stereo{a, b, c, d};
    std::vector<float> left(512), right(480);
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = static_cast<float>(i);
    // Negated so that swapped channels would show up. With 512 left and 480 right samples, only
    // 480 frames can be paired, which gives 960 interleaved values.
    for (std::size_t i = 0; i < right.size(); ++i) right[i] = -static_cast<float>(i);
    std::vector<float> planar_expected;
    for (std::size_t i = 0; i < 480; ++i) {
        planar_expected.push_back(left[i]);
        planar_expected.push_back(right[i]);
    }

    struct Case {
        std::string name;
        std::vector<SampleBuffer> buffers;
        std::vector<float> expected;  // empty: no block is queued
    };
    // With three channels the first two of each frame are kept: a b c d e splits into (a b c) and
    // (d e), giving a b d e. When the last frame holds d alone, d fills both sides. The malformed
    // cases expect no block at all, even where one planar side is good.
    const std::vector<Case> cases{
        {"mono", {buf(ab, 1)}, {a, a, b, b}},
        {"channel count 0 reads as mono", {buf(ab, 0)}, {a, a, b, b}},
        {"stereo is copied", {buf(stereo, 2)}, stereo},
        {"3 channels, trailing frame of two", {buf(abcde, 3)}, {a, b, d, e}},
        {"3 channels, trailing frame of one", {buf(abcd, 3)}, {a, b, d, d}},
        {"planar takes the shorter buffer", {buf(left, 1), buf(right, 1)}, planar_expected},
        {"planar ignores a third buffer", {buf(ab, 1), buf(ab, 1), buf(abcd, 1)}, {a, a, b, b}},
        {"planar with a null right buffer", {buf(left, 1), {nullptr, 1920, 1}}, {}},
        {"null data", {{nullptr, 8, 2}}, {}},
        {"size not a multiple of 4", {{stereo.data(), 6, 2}}, {}},
        {"address not a multiple of 4",
         {{reinterpret_cast<const unsigned char*>(stereo.data()) + 2, 8, 2}}, {}},
        {"zero bytes", {{stereo.data(), 0, 2}}, {}},
        {"no buffers", {}, {}},
    };

    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto [sender, receiver] = make_block_queue();
        {
            // The inner scope destroys the handler, and the sending end with it. Without that, an
            // empty queue would not be reported as closed and the cases that queue nothing could
            // not be told apart from a wait that ran out.
            AudioHandler handler(std::move(sender));
            handler.on_samples(tc.buffers);
        }
        // A deadline of now is enough, since on_samples has already returned.
        auto r = receiver.receive_until(std::chrono::steady_clock::now());
        if (tc.expected.empty()) {
            EXPECT_EQ(r.outcome, BlockReceiver::Outcome::closed) << "nothing was queued";
        } else {
            ASSERT_EQ(r.outcome, BlockReceiver::Outcome::block);
            EXPECT_EQ(r.block, tc.expected);
        }
    }
}

}  // namespace
}  // namespace ov::audio
