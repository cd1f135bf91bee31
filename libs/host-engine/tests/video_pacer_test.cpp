// The video pacer on a fake clock and a fake path: when a picture may be
// written, when the source is held, what is dropped when pictures go stale,
// and how the bit rate follows what the path carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "video_pacer_test_support.h"

namespace ov::host_engine {
namespace {

using namespace std::chrono_literals;
using namespace pacer_test;

TEST_F(Pacer, OnACarrierThatMeasuresNothingEveryPictureGoesAtOnce) {
    for (std::uint64_t i = 0; i < 10; ++i) {
        pacer.offer(delta(100'000, i), t0);
        auto frame = pacer.next(std::nullopt, t0);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->pts_us, i);
        EXPECT_FALSE(pacer.source_request().held);
        EXPECT_FALSE(pacer.drain_target());
    }
    EXPECT_EQ(pacer.counts().dropped, 0u);
}

// A picture goes when the backlog ahead of it is at most one frame interval
// of the path's rate; otherwise it waits, the source is held, and the writer
// is told what backlog to wait for.
TEST_F(Pacer, APictureWaitsBehindMoreThanOneFrameIntervalOfBacklog) {
    const struct {
        std::uint64_t unsent;
        bool goes;
    } cases[] = {{0, true}, {kInterval, true}, {kInterval + 1, false}, {10 * kInterval, false}};
    for (const auto& c : cases) {
        VideoPacer p{t0};
        p.offer(delta(1000), t0);
        const bool went = p.next(path(kRate, c.unsent), t0).has_value();
        EXPECT_EQ(went, c.goes) << "unsent " << c.unsent;
        EXPECT_EQ(p.backlog_limit(), kInterval);
        // A picture that went holds the source when it fills the path itself.
        EXPECT_EQ(p.source_request().held, c.unsent + 1000 > kInterval) << "unsent " << c.unsent;
        if (!c.goes) {
            EXPECT_EQ(p.drain_target(), kInterval);
            // Drained: the waiting picture goes and the source is let go.
            EXPECT_TRUE(p.next(path(kRate, kInterval / 2), t0 + 10ms));
            EXPECT_FALSE(p.source_request().held);
            EXPECT_FALSE(p.drain_target());
        }
    }
}

TEST_F(Pacer, ThePictureThatFillsThePathHoldsTheSourceAtOnce) {
    pacer.offer(delta(3 * kInterval), t0);
    ASSERT_TRUE(pacer.next(path(kRate, 0), t0));
    // No new figures yet: the picture just written counts as unsent.
    EXPECT_TRUE(pacer.source_request().held);
    EXPECT_FALSE(pacer.next(path(kRate, 3 * kInterval), t0 + 1ms));
    EXPECT_TRUE(pacer.source_request().held);
    EXPECT_FALSE(pacer.next(path(kRate, kInterval), t0 + 70ms));
    EXPECT_FALSE(pacer.source_request().held);
}

// An outage: the path takes nothing, the pictures that were waiting grow
// stale and are dropped, a key frame is asked for (and again while none
// comes), the deltas before it are dropped, and the key frame goes first.
TEST_F(Pacer, StalePicturesAreDroppedAndAKeyFrameIsAskedFor) {
    const auto stuck = path(kRate, 5 * kInterval);
    pacer.offer(delta(1000, 1), t0);
    pacer.offer(delta(1000, 2), t0 + 33ms);
    EXPECT_FALSE(pacer.next(stuck, t0 + 33ms));
    EXPECT_FALSE(pacer.take_keyframe_request(t0 + 33ms));
    ASSERT_TRUE(pacer.next_deadline());
    EXPECT_LE(*pacer.next_deadline(), t0 + VideoPacer::kStuckAfter + 2ms);

    const auto late = t0 + VideoPacer::kStuckAfter + 5ms;
    EXPECT_FALSE(pacer.next(stuck, late));
    EXPECT_EQ(pacer.counts().dropped, 2u);
    EXPECT_TRUE(pacer.take_keyframe_request(late));
    EXPECT_FALSE(pacer.take_keyframe_request(late + 10ms));
    EXPECT_TRUE(pacer.take_keyframe_request(late + VideoPacer::kKeyframeRetry));

    // The line is back. Deltas before the key frame go nowhere.
    const auto back = late + 2s;
    pacer.offer(delta(1000, 3), back);
    EXPECT_FALSE(pacer.next(path(kRate, 0), back));
    EXPECT_EQ(pacer.counts().dropped, 3u);
    pacer.offer(key(5000, 4), back);
    auto frame = pacer.next(path(kRate, 0), back);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pts_us, 4u);
    EXPECT_FALSE(pacer.take_keyframe_request(back + 5s));
}

// An outage: the backlog is small (the probes carried it) but nothing is
// answered, for round trips or probes. Nothing more is written, the source is held, the rate stays
// where it was, and the writer is told to look again soon; once the line
// answers, the key frame that replaces what went stale goes at once.
TEST_F(Pacer, NothingIsWrittenWhileTheLineAnswersNothing) {
    // Unanswered for how long, with probes unanswered or not, on the path's
    // 80 ms round trip: quiet or not.
    const struct {
        std::chrono::milliseconds unanswered_for;
        std::uint32_t probes;
        bool quiet;
    } cases[] = {{0ms, 0, false}, {300ms, 0, false}, {330ms, 0, true}, {0ms, 1, true}, {2s, 3, true}};
    for (const auto& c : cases) {
        VideoPacer p{t0};
        auto f = path(kRate, 0);
        f.unanswered_for = c.unanswered_for;
        f.unanswered_probes = c.probes;
        p.offer(delta(1000), t0);
        EXPECT_EQ(p.next(f, t0).has_value(), !c.quiet) << c.unanswered_for.count() << " ms, " << c.probes;
    }

    auto quiet = path(kRate, 0);
    quiet.unanswered_probes = 2;
    const auto before = pacer.source_request().kbps;
    pacer.offer(delta(1000, 1), t0);
    for (auto t = t0; t < t0 + 3s; t += 50ms) {
        EXPECT_FALSE(pacer.next(quiet, t));
        EXPECT_TRUE(pacer.source_request().held);
        EXPECT_FALSE(pacer.drain_target()) << "nothing to drain: the writer would never wait";
        ASSERT_TRUE(pacer.next_deadline());
        EXPECT_LE(*pacer.next_deadline(), t + VideoPacer::kQuietLook);
        EXPECT_FALSE(pacer.take_keyframe_request(t)) << "a key frame made now is old when the line returns";
    }
    EXPECT_EQ(pacer.counts().dropped, 1u);
    EXPECT_EQ(pacer.counts().sent, 0u);
    EXPECT_EQ(pacer.source_request().kbps, before) << "a line that is gone is not a slower line";

    // The line answers again: the key frame the dropped picture needs is
    // asked for at once.
    const auto back = t0 + 3s;
    EXPECT_FALSE(pacer.next(path(kRate, 0), back));
    EXPECT_TRUE(pacer.take_keyframe_request(back));
    pacer.offer(key(5000, 2), back);
    auto frame = pacer.next(path(kRate, 0), back);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pts_us, 2u);
    EXPECT_FALSE(pacer.source_request().held);
}

TEST_F(Pacer, ASourceThatCannotBeHeldLosesItsBacklogNotItsReferences) {
    const auto full = path(kRate, 3 * kInterval);
    for (std::uint64_t i = 0; i < VideoPacer::kMaxWaiting; ++i) pacer.offer(delta(1000, i), t0);
    EXPECT_FALSE(pacer.next(full, t0));
    EXPECT_EQ(pacer.counts().dropped, 0u);
    // One more than may wait: all of them go, since each refers to the one
    // before.
    pacer.offer(delta(1000, 9), t0);
    EXPECT_EQ(pacer.counts().dropped, VideoPacer::kMaxWaiting + 1);
    EXPECT_TRUE(pacer.take_keyframe_request(t0));
    EXPECT_FALSE(pacer.next(path(kRate, 0), t0));
}

TEST_F(Pacer, AKeyFrameSupersedesTheDeltasWaitingBeforeIt) {
    const auto full = path(kRate, 3 * kInterval);
    pacer.offer(delta(1000, 1), t0);
    pacer.offer(delta(1000, 2), t0);
    EXPECT_FALSE(pacer.next(full, t0));
    pacer.offer(key(1000, 3), t0 + 40ms);
    auto frame = pacer.next(path(kRate, 0), t0 + 50ms);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pts_us, 3u);
    EXPECT_EQ(pacer.counts().dropped, 2u);
    EXPECT_FALSE(pacer.take_keyframe_request(t0 + 50ms));
}

// A source at 30 pictures a second that encodes at the rate asked of it, in
// front of a path that drains at `capacity` bytes a second.
struct Simulation {
    VideoPacer& pacer;
    Clock::time_point now;
    double capacity = 0;
    double unsent = 0;
    Clock::time_point next_picture = now;
    std::uint64_t pictures = 0;

    SendPathFigures figures() const {
        SendPathFigures f = path(static_cast<std::uint64_t>(capacity), static_cast<std::uint64_t>(unsent));
        f.delivery_rate = static_cast<std::uint64_t>(capacity);
        return f;
    }

    // Runs for `length` in steps of 5 ms; the highest rate asked meanwhile.
    std::uint32_t run(std::chrono::milliseconds length) {
        std::uint32_t highest = 0;
        const auto until = now + length;
        while (now < until) {
            now += 5ms;
            unsent = std::max(0.0, unsent - capacity * 0.005);
            if (now >= next_picture) {
                next_picture += VideoPacer::kFrameInterval;
                if (!pacer.source_request().held) {
                    const auto bytes = static_cast<std::size_t>(pacer.source_request().kbps * 1000.0 / 8 / 30);
                    pacer.offer(delta(bytes), now);
                }
            }
            while (auto frame = pacer.next(figures(), now)) {
                unsent += static_cast<double>(frame->data.size());
                ++pictures;
            }
            (void)pacer.take_keyframe_request(now);
            highest = std::max(highest, pacer.source_request().kbps);
        }
        return highest;
    }
};

TEST_F(Pacer, TheBitRateFollowsWhatThePathCarriesAndNeverExceedsTheCeiling) {
    Simulation sim{pacer, t0};
    sim.capacity = 250'000;  // 2 Mbit/s, while the source starts at 5
    EXPECT_LE(sim.run(10s), VideoPacer::kMaxKbps);
    sim.run(1200ms);
    const auto settled = pacer.source_request().kbps;
    EXPECT_LT(settled, 2000u);
    EXPECT_GT(settled, 1000u);
    // It steps down within about a second of a line that carries less.
    sim.capacity = 125'000;  // 1 Mbit/s
    sim.run(1s);
    EXPECT_LT(pacer.source_request().kbps, 1000u);
    // And back up within seconds once the line allows.
    sim.capacity = 2'500'000;  // 20 Mbit/s
    sim.run(8s);
    EXPECT_EQ(pacer.source_request().kbps, VideoPacer::kMaxKbps);
    EXPECT_EQ(pacer.counts().dropped, 0u);
}

// A connection whose window lets everything go at once, in front of a line
// that carries 2 Mbit/s: no backlog ever forms in the stream, the queue forms
// at the line's bottleneck instead, and shows as a growing round trip. The
// rate steps down below the line and the queue drains, where a pacer blind
// to it left the encoder at its ceiling and the queue growing for ever.
TEST_F(Pacer, ARateAboveTheLineComesDownWhenTheRoundTripGrows) {
    constexpr double kLine = 250'000;  // bytes a second
    constexpr auto kBase = 140ms;      // the line's own round trip
    double queue = 0;                  // bytes waiting at the bottleneck
    double worst_queue_ms = 0;
    double sent_late = 0;  // bytes written in the last ten seconds
    auto now = t0;
    auto next_picture = now;
    for (int step = 0; step < 20'000 / 5; ++step) {
        now += 5ms;
        queue = std::max(0.0, queue - kLine * 0.005);
        if (now >= next_picture) {
            next_picture += VideoPacer::kFrameInterval;
            if (!pacer.source_request().held)
                pacer.offer(delta(static_cast<std::size_t>(pacer.source_request().kbps * 1000.0 / 8 / 30)), now);
        }
        SendPathFigures f = path(2'000'000, 0);  // the window's pace, far above the line's
        f.delivery_rate = static_cast<std::uint64_t>(kLine);
        f.min_rtt = kBase;
        f.smoothed_rtt = kBase + std::chrono::microseconds(static_cast<std::int64_t>(queue / kLine * 1e6));
        while (auto frame = pacer.next(f, now)) {
            queue += static_cast<double>(frame->data.size());
            if (step * 5 >= 10'000) sent_late += static_cast<double>(frame->data.size());
        }
        if (step * 5 >= 5000) worst_queue_ms = std::max(worst_queue_ms, queue / kLine * 1000);
    }
    // On average below the line, not far below; past the first seconds the
    // queue stays within about the allowance.
    const double late_kbps = sent_late * 8 / 1000 / 10;
    EXPECT_LT(late_kbps, 2000.0);
    EXPECT_GT(late_kbps, 1400.0);
    EXPECT_LT(worst_queue_ms, 250.0);
}

// The same on a line as viewers have it: 4 Mbit/s in front of a 64 KiB
// buffer that drops what does not fit, an encoder that takes a few hundred
// milliseconds to reach a new rate, and a round trip the connection smooths
// and sees only when the acknowledgement comes back. Once the rate has found
// the line it stays close below it: it looks for more slowly there, so the
// queue it builds before it sees it stays short of the buffer, where a rate
// that climbed back at full speed every time filled it every few seconds.
TEST_F(Pacer, TheRateStaysCloseBelowALineItHasFoundWithoutFillingItsBuffer) {
    constexpr double kLine = 500'000;  // bytes a second
    constexpr double kBuffer = 64 * 1024;
    constexpr auto kBase = 80ms;
    constexpr auto kStep = 5ms;
    constexpr std::size_t kEncoderLag = 300ms / kStep;  // steps before the encoder meets a new rate
    constexpr std::size_t kAckAfter = kBase / kStep;    // steps before a round trip is seen
    double queue = 0;
    double dropped = 0;
    double sent_late = 0;
    double srtt_us = static_cast<double>(std::chrono::microseconds(kBase).count());
    std::vector<std::uint32_t> asked;   // the rate asked, a step at a time
    std::vector<double> queue_delays;   // the queue's wait, a step at a time, in microseconds
    std::vector<double> delivered;      // bytes the line delivered, over the last steps
    constexpr std::size_t kDeliveryWindow = 100ms / kStep;
    auto now = t0;
    auto next_picture = now;
    constexpr int kSeconds = 40;
    for (int step = 0; step < kSeconds * 1000 / 5; ++step) {
        now += kStep;
        const bool late = step * 5 >= 10'000;
        const double drained = std::min(queue, kLine * 0.005);
        queue -= drained;
        delivered.push_back(drained);
        if (delivered.size() > kDeliveryWindow) delivered.erase(delivered.begin());
        asked.push_back(pacer.source_request().kbps);
        if (now >= next_picture) {
            next_picture += VideoPacer::kFrameInterval;
            const auto kbps = asked[asked.size() > kEncoderLag ? asked.size() - 1 - kEncoderLag : 0];
            if (!pacer.source_request().held) pacer.offer(delta(static_cast<std::size_t>(kbps * 1000.0 / 8 / 30)), now);
        }
        queue_delays.push_back(queue / kLine * 1e6);
        const double seen = queue_delays[queue_delays.size() > kAckAfter ? queue_delays.size() - 1 - kAckAfter : 0];
        srtt_us += (static_cast<double>(std::chrono::microseconds(kBase).count()) + seen - srtt_us) / 8;
        SendPathFigures f = path(2'000'000, 0);  // the window lets everything go at once
        double delivered_bytes = 0;
        for (const double d : delivered) delivered_bytes += d;
        f.delivery_rate = static_cast<std::uint64_t>(delivered_bytes / (0.005 * static_cast<double>(delivered.size())));
        f.min_rtt = kBase;
        f.smoothed_rtt = std::chrono::microseconds(static_cast<std::int64_t>(srtt_us));
        while (auto frame = pacer.next(f, now)) {
            const auto bytes = static_cast<double>(frame->data.size());
            const double fits = std::min(bytes, kBuffer - queue);
            queue += fits;
            if (late) {
                dropped += bytes - fits;
                sent_late += fits;
            }
        }
    }
    EXPECT_EQ(dropped, 0.0) << "bytes the line's buffer dropped after the first ten seconds";
    const double late_kbps = sent_late * 8 / 1000 / (kSeconds - 10);
    EXPECT_GT(late_kbps, 0.8 * kLine * 8 / 1000);
    EXPECT_LT(late_kbps, kLine * 8 / 1000);
}

// Held at the source, pictures never pile up here: what waits stays within
// one picture and none goes stale, however slow the path.
TEST_F(Pacer, WhatWaitsStaysWithinAPictureOnASlowPath) {
    Simulation sim{pacer, t0};
    sim.capacity = 40'000;  // 320 kbit/s
    sim.run(20s);
    EXPECT_EQ(pacer.counts().dropped, 0u);
    EXPECT_GT(sim.pictures, 20u * 10);
    EXPECT_LE(sim.unsent, 2.0 * static_cast<double>(VideoPacer::kMinBacklog) + 40'000 / 30.0 * 2);
}

}  // namespace
}  // namespace ov::host_engine
