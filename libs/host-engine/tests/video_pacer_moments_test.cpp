// The video pacer at the moments of a line that a steady picture does not
// show, on a fake clock and made-up figures: a connection still finding its
// line, key frames on a slow line and on a still screen, a source that
// cannot be held, a round trip that grows without the video, a change of
// path, a long round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "video_pacer_test_support.h"

namespace ov::host_engine {
namespace {

using namespace std::chrono_literals;
using namespace pacer_test;

// A stream whose backlog stays above the limit for `length`, the source
// offering a ceiling's picture every frame interval: the figures' delivery
// and controller rates tell whether the connection has found its line, and
// from 400 ms on the round trip stands `queued` above the line's own.
std::uint32_t rate_after_a_hold(VideoPacer& pacer, Clock::time_point from, std::chrono::milliseconds length,
                                std::uint64_t delivery, std::uint64_t controller,
                                std::chrono::milliseconds queued = 0ms) {
    for (auto t = from; t < from + length; t += 5ms) {
        if ((t - from) % VideoPacer::kFrameInterval < 5ms) pacer.offer(delta(picture_bytes(5000)), t);
        auto f = path(kRate, 8 * kInterval);
        f.delivery_rate = delivery;
        f.controller_rate = controller;
        if (t - from >= 400ms) f.smoothed_rtt += queued;
        while (pacer.next(f, t)) {
        }
    }
    return pacer.source_request().kbps;
}

// A connection in its start-up paces far above what it has delivered so far
// and delivers more every round trip: the source waits for it, at the rate
// it has. Once the controller paces near what it delivers, or the video
// queues at the line's bottleneck (a start-up given more than the line
// carries fills the line's buffer, and holds every picture behind it for as
// long as the rate waits), the hold is the line's, and the rate comes down
// to a little less than it.
TEST_F(Pacer, AHoldWhileTheConnectionFindsItsLineLeavesTheRateAlone) {
    constexpr std::uint64_t kDelivered = 250'000;  // 2 Mbit/s
    const struct {
        const char* what;
        std::uint64_t delivery;
        std::uint64_t controller;
        std::chrono::milliseconds after;  // since the path began
        std::chrono::milliseconds queued;
        bool stays;
    } cases[] = {
        {"in its start-up", kDelivered, 3 * kDelivered, 0ms, 0ms, true},
        {"nothing delivered yet", 0, 0, 0ms, 0ms, true},
        {"in its start-up, a queue within the line's jitter", kDelivered, 3 * kDelivered, 0ms, 30ms, true},
        {"at its line", kDelivered, kDelivered * 11 / 10, 0ms, 0ms, false},
        {"in its start-up, the video queued at the line", kDelivered, 3 * kDelivered, 0ms, 200ms, false},
        {"nothing delivered after seconds", 0, 0, 4s, 0ms, false},
        {"in its start-up after seconds", kDelivered, 3 * kDelivered, 4s, 0ms, false},
    };
    for (const auto& c : cases) {
        VideoPacer p{t0};
        const auto kbps = rate_after_a_hold(p, t0 + c.after, 1200ms, c.delivery, c.controller, c.queued);
        if (c.stays) {
            EXPECT_EQ(kbps, VideoPacer::kMaxKbps) << c.what;
        } else {
            EXPECT_LE(kbps, 2000u) << c.what;
        }
    }
}

// A fresh connection (the move to the direct path) starts from the rate the
// session had, and its start-up is no reason to leave it.
TEST_F(Pacer, AChangeOfPathKeepsTheRateThroughTheNewConnectionsStartUp) {
    // The session found a 2 Mbit/s line on its first path.
    const auto found = rate_after_a_hold(pacer, t0, 1200ms, 250'000, 275'000);
    ASSERT_LT(found, 2000u);
    pacer.path_changed(t0 + 2s);
    EXPECT_EQ(pacer.source_request().kbps, found);
    EXPECT_FALSE(pacer.source_request().held) << "nothing is known of the new path yet";
    EXPECT_EQ(rate_after_a_hold(pacer, t0 + 2s, 1200ms, 30'000, 90'000), found);
}

// A still screen on a 4 Mbit/s line: pictures of a few hundred bytes, a key
// frame every two seconds, which holds the source while it drains. The
// first key frame, through a connection that has found its line, shows that
// the line carries less than the ceiling: the rate comes down below it
// once, and so do the key frames the encoder sizes by it. Later key frames,
// delivered slower by a controller that let its estimate fall during the
// still spell, neither lower it further nor, since the source uses so
// little of it, does the rate climb back to the ceiling the line never
// carried.
TEST_F(Pacer, KeyFramesOnAStillScreenKeepTheRateTheLineShowed) {
    constexpr double kLine = 500'000;  // 4 Mbit/s
    double unsent = 0;
    double delivery = kLine;
    std::uint32_t lowest_after = VideoPacer::kMaxKbps, highest_after = 0;
    std::optional<std::uint32_t> after_first;
    int picture = 0;
    for (auto t = t0; t < t0 + 30s; t += 5ms) {
        if ((t - t0) % VideoPacer::kFrameInterval < 5ms) {
            const bool is_key = picture++ % 60 == 0;
            if (!pacer.source_request().held || is_key)
                pacer.offer(is_key ? key(picture == 1 ? 200'000 : pacer.source_request().kbps * 1000 / 8 / 4)
                                   : delta(600),
                            t);
        }
        // The connection drains at what it delivers; during the still spell
        // its controller lets that fall to 60 % of the line.
        if (t - t0 > 5s) delivery = 0.6 * kLine;
        unsent = std::max(0.0, unsent - delivery * 0.005);
        auto figures = [&] {
            auto f = path(static_cast<std::uint64_t>(delivery), static_cast<std::uint64_t>(unsent));
            f.delivery_rate = static_cast<std::uint64_t>(delivery);
            f.controller_rate = static_cast<std::uint64_t>(delivery * 1.1);
            return f;
        };
        while (auto frame = pacer.next(figures(), t)) unsent += static_cast<double>(frame->data.size());
        (void)pacer.take_keyframe_request(t);
        if (t - t0 >= 3s) {
            if (!after_first) after_first = pacer.source_request().kbps;
            lowest_after = std::min(lowest_after, pacer.source_request().kbps);
            highest_after = std::max(highest_after, pacer.source_request().kbps);
        }
    }
    ASSERT_TRUE(after_first);
    EXPECT_LE(*after_first, 0.9 * kLine * 8 / 1000) << "the first key frame showed the line slower than the ceiling";
    EXPECT_GE(*after_first, 0.8 * kLine * 8 / 1000);
    EXPECT_EQ(highest_after, *after_first) << "a still screen is no reason to climb";
    EXPECT_EQ(lowest_after, *after_first) << "a key frame after a still spell is no measure of the line";
    EXPECT_EQ(pacer.counts().dropped, 0u);
}

// A key frame of the ceiling's size through a 1.6 Mbit/s line takes a
// second to drain: the pictures made before the source was held wait behind
// it while the path takes it, and go after it, without another key frame on
// top. Once the path takes nothing for a while, they are stuck, and a key
// frame is asked for.
TEST_F(Pacer, PicturesWaitingBehindADrainingKeyFrameGoAfterIt) {
    constexpr double kLine = 200'000;
    double unsent = 0;
    pacer.offer(key(200'000, 1), t0);
    auto f = path(static_cast<std::uint64_t>(kLine), 0);
    f.delivery_rate = static_cast<std::uint64_t>(kLine);
    ASSERT_TRUE(pacer.next(f, t0));
    unsent = 200'000;
    for (std::uint64_t i = 2; i <= 4; ++i) pacer.offer(delta(4000, i), t0 + (i - 1) * 33ms);
    std::vector<std::uint64_t> sent;
    auto t = t0;
    for (; t < t0 + 1500ms; t += 5ms) {
        unsent = std::max(0.0, unsent - kLine * 0.005);
        f.unsent = static_cast<std::uint64_t>(unsent);
        while (auto frame = pacer.next(f, t)) {
            sent.push_back(frame->pts_us);
            unsent += static_cast<double>(frame->data.size());
        }
        EXPECT_FALSE(pacer.take_keyframe_request(t)) << "at " << (t - t0) / 1ms << " ms";
    }
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{2, 3, 4}));
    EXPECT_EQ(pacer.counts().dropped, 0u);

    // The path takes nothing more (a viewer that stopped reading).
    f.unsent = 20 * kInterval;
    pacer.offer(delta(4000, 5), t);
    const auto stalled = t;
    for (; t < stalled + 2s && !pacer.take_keyframe_request(t); t += 5ms) EXPECT_FALSE(pacer.next(f, t));
    EXPECT_EQ(pacer.counts().dropped, 1u);
    EXPECT_GE(t - stalled, VideoPacer::kStuckAfter);
    EXPECT_LT(t - stalled, VideoPacer::kStuckAfter + 100ms);
}

// A source that cannot be held (an agent without video flow control) on a
// 1 Mbit/s line: deltas that fit, and key frames that take a third of a
// second each, behind which the next pictures wait. They go once the key
// frame has drained, and when more piles up than may wait, the key frame
// asked for is asked for at most once a second, however often it piles up.
TEST_F(Pacer, ASourceThatCannotBeHeldKeepsItsPicturesOnASlowLine) {
    constexpr double kLine = 125'000;  // 1 Mbit/s
    double unsent = 0;
    bool key_wanted = true;
    std::uint64_t requests = 0;
    std::vector<Clock::time_point> asked;
    int picture = 0;
    for (auto t = t0; t < t0 + 10s; t += 5ms) {
        if ((t - t0) % VideoPacer::kFrameInterval < 5ms) {
            const bool is_key = key_wanted || picture % 60 == 0;
            ++picture;
            key_wanted = false;
            pacer.offer(is_key ? key(40'000) : delta(2'500), t);
        }
        unsent = std::max(0.0, unsent - kLine * 0.005);
        auto f = path(static_cast<std::uint64_t>(kLine), static_cast<std::uint64_t>(unsent));
        f.delivery_rate = static_cast<std::uint64_t>(kLine);
        while (auto frame = pacer.next(f, t)) unsent += static_cast<double>(frame->data.size());
        if (pacer.take_keyframe_request(t)) {
            key_wanted = true;
            ++requests;
            asked.push_back(t);
        }
    }
    EXPECT_GE(pacer.counts().sent, 10u * 10) << "pictures a second on the line, over ten seconds";
    for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], VideoPacer::kKeyframeRetry);
    EXPECT_LE(requests, 10u);
}

// However often pictures pile up, a key frame is asked for at most once a
// second: each one comes large, and a second one on top of the first only
// delays the picture.
TEST_F(Pacer, KeyFramesAreAskedForAtMostOnceASecond) {
    const auto full = path(kRate, 20 * kInterval);
    std::vector<Clock::time_point> asked;
    for (auto t = t0; t < t0 + 5s; t += 100ms) {
        // A key frame came for the last request; the path fills again.
        pacer.offer(key(1000), t);
        for (std::size_t i = 0; i <= VideoPacer::kMaxWaiting; ++i) pacer.offer(delta(1000), t);
        (void)pacer.next(full, t);
        for (auto u = t; u < t + 100ms; u += 10ms)
            if (pacer.take_keyframe_request(u)) asked.push_back(u);
    }
    ASSERT_FALSE(asked.empty());
    EXPECT_LE(asked.size(), 6u);
    for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], VideoPacer::kKeyframeRetry);
}

// A round trip that grows by 80 ms while the video is well below the line
// (a route change, other traffic): the first steps down bring it no lower,
// so it is the path's; the rate gives up a little, not all, and comes back.
// Told of a change of path, the pacer takes the new round trip as it is.
TEST_F(Pacer, ARoundTripThatGrowsWithoutTheVideoIsTheNewBase) {
    for (const bool told : {false, true}) {
        SCOPED_TRACE(told ? "told of a change of path" : "not told");
        VideoPacer p{t0};
        std::uint32_t lowest = VideoPacer::kMaxKbps;
        std::uint32_t at_end = 0;
        const auto jump = t0 + 10s;
        bool changed = false;
        for (auto t = t0; t < jump + 6s; t += 5ms) {
            if (told && !changed && t >= jump) {
                p.path_changed(t);
                changed = true;
            }
            if ((t - t0) % VideoPacer::kFrameInterval < 5ms && !p.source_request().held)
                p.offer(delta(picture_bytes(p.source_request().kbps)), t);
            // A 24 Mbit/s line, far above the video, whose controller paces
            // at about what the video gives it.
            auto f = path(3'000'000, 0);
            f.delivery_rate = 700'000;
            f.controller_rate = 770'000;
            f.min_rtt = 20ms;
            f.smoothed_rtt = t < jump ? 20ms : 100ms;
            while (p.next(f, t)) {
            }
            if (t >= jump) lowest = std::min(lowest, p.source_request().kbps);
            at_end = p.source_request().kbps;
        }
        EXPECT_GE(lowest, told ? VideoPacer::kMaxKbps : 0.75 * VideoPacer::kMaxKbps);
        EXPECT_EQ(at_end, VideoPacer::kMaxKbps);
    }
}

// What counts as stuck, and how often the rate steps for a queue, follow
// the path's round trip: on a 560 ms one an acknowledgement is that far off,
// and a step shows in the round trip only after it and the encoder's lag.
TEST_F(Pacer, TheWaitsFollowTheRoundTrip) {
    const struct {
        std::chrono::milliseconds rtt;
        bool dropped_after_600ms;
    } cases[] = {{80ms, true}, {560ms, false}};
    for (const auto& c : cases) {
        VideoPacer p{t0};
        auto f = path(kRate, 20 * kInterval);
        f.smoothed_rtt = c.rtt;
        f.min_rtt = c.rtt;
        p.offer(delta(1000), t0);
        for (auto t = t0; t <= t0 + 600ms; t += 10ms) (void)p.next(f, t);
        EXPECT_EQ(p.counts().dropped == 1, c.dropped_after_600ms) << c.rtt.count() << " ms";
    }

    // A queue that stays: the steps down come no closer together than the
    // round trip and the encoder's lag.
    std::vector<Clock::time_point> steps;
    std::uint32_t kbps = pacer.source_request().kbps;
    for (auto t = t0; t < t0 + 10s; t += 5ms) {
        if ((t - t0) % VideoPacer::kFrameInterval < 5ms && !pacer.source_request().held)
            pacer.offer(delta(picture_bytes(pacer.source_request().kbps)), t);
        auto f = path(2'000'000, 0);
        f.delivery_rate = 1'500'000;
        f.controller_rate = 1'600'000;
        f.min_rtt = 560ms;
        // The queue grows with every step the rate does not take: the video's
        // own, so the steps do bring it lower.
        f.smoothed_rtt = t - t0 < 2s ? 560ms : 560ms + std::chrono::milliseconds(kbps / 10) - 200ms;
        while (pacer.next(f, t)) {
        }
        if (pacer.source_request().kbps < kbps) steps.push_back(t);
        kbps = pacer.source_request().kbps;
    }
    ASSERT_GE(steps.size(), 2u);
    for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i] - steps[i - 1], 560ms + 300ms);
}

}  // namespace
}  // namespace ov::host_engine
