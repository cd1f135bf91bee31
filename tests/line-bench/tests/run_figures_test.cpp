// The figures of a run, from a record made up to say what each should be:
// the rates of each second, the line's drops at its buffer, the quality,
// and the way back after a fall-back to the relay.
#include "run_figures.h"

#include <gtest/gtest.h>

namespace ov::line_bench {
namespace {

constexpr std::int64_t kRunSecond = 1'000'000'000;
constexpr std::int64_t kStart = 50 * kRunSecond;

// Video received at `kbps` from `from_s` to `until_s`, 30 access units a
// second.
void receive(RunRecord& rec, double from_s, double until_s, double kbps) {
    const auto bytes = static_cast<std::size_t>(kbps * 1000 / 8 / 30);
    for (auto i = static_cast<std::int64_t>(from_s * 30); i < static_cast<std::int64_t>(until_s * 30); ++i)
        rec.access_units.push_back({kStart + i * kRunSecond / 30, bytes, false});
}

// 20 s: 5000 kbit/s asked and received, pictures sharp; at 10 s a fall-back
// after which the host asks 400 from 10.2 s and 5000 again from 12 s, and
// the viewer receives 500 kbit/s until 12 s with a key frame at 10.5 s,
// blurred until 12 s; the line drops 30 datagrams at its buffer in its
// 11th second, 10.5 s into the run.
RunRecord fallback_record() {
    RunRecord rec;
    rec.start_ns = kStart;
    rec.seconds = 20;
    receive(rec, 0, 10, 5000);
    receive(rec, 10, 12, 500);
    receive(rec, 12, 20, 5000);
    for (auto& au : rec.access_units)
        if (au.arrived_ns == kStart + 10 * kRunSecond + kRunSecond / 2) au.keyframe = true;
    rec.host.steps = {{kStart - kRunSecond, 5000},
                      {kStart + 10 * kRunSecond + kRunSecond / 5, 400},
                      {kStart + 12 * kRunSecond, 5000}};
    for (int s = 1; s <= 20; ++s)
        rec.host.seconds.push_back({.until_ns = kStart + s * kRunSecond,
                                    .span_ns = kRunSecond,
                                    .produced_kbps = s == 11 || s == 12 ? 450u : 5100u});
    for (auto t = kStart; t < kStart + 20 * kRunSecond; t += kRunSecond / 30)
        rec.quality.push_back(
            {t,
             t >= kStart + 10 * kRunSecond + kRunSecond / 2 && t < kStart + 12 * kRunSecond ? 21.0 : 40.0});
    rec.line = testing::ImpairedLine::Counters{};
    rec.line_log.started_ns = kStart - kRunSecond / 2;
    for (std::uint32_t s = 0; s < 21; ++s) {
        testing::LineSecond second{};
        second.second = s;
        if (s == 11) second.up.dropped_full = 30;
        rec.line_log.seconds.push_back(second);
    }
    rec.fallback_ns = kStart + 10 * kRunSecond;
    return rec;
}

TEST(RunFigures, EachSecondHasTheRatesAskedProducedAndReceivedTheDropsAndTheQuality) {
    const auto f = figures_of(fallback_record());
    ASSERT_EQ(f.seconds.size(), 20u);
    ASSERT_EQ(f.windows.size(), 4u);
    const auto& third = f.seconds[2];
    EXPECT_EQ(third.from_s, 2);
    EXPECT_NEAR(third.carried_kbps, 5000, 1);
    EXPECT_DOUBLE_EQ(*third.asked_kbps, 5000);
    EXPECT_NEAR(*third.produced_kbps, 5100, 1e-6);
    EXPECT_EQ(*third.buffer_drops, 0u);
    EXPECT_EQ(third.quality_db->median, 40);
    const auto& eleventh = f.seconds[10];  // 10-11 s
    EXPECT_NEAR(*eleventh.asked_kbps, 0.2 * 5000 + 0.8 * 400, 1e-6);
    EXPECT_NEAR(*eleventh.produced_kbps, 450, 1e-6);
    EXPECT_NEAR(eleventh.carried_kbps, 500, 1);
    EXPECT_EQ(eleventh.keyframes, 1u);
    EXPECT_EQ(*eleventh.buffer_drops, 30u);
    EXPECT_EQ(eleventh.quality_db->min, 21);
    EXPECT_EQ(*f.windows[2].buffer_drops, 30u);
    EXPECT_EQ(f.windows[2].quality_db->min, 21);

    const auto d = f.digest();
    EXPECT_NEAR(*d.second_kbps, 5000, 1);
    EXPECT_NEAR(*d.top_kbps, 5000, 1);
    // 500 received in a second of 400 asked.
    EXPECT_NEAR(*d.top_share_of_asked, 1.25, 0.01);
    EXPECT_NEAR(*d.top_produced_kbps, 5100, 1e-6);
    EXPECT_EQ(*d.buffer_drops_after, 30u);
    EXPECT_EQ(*d.quality_after_db, 40);
}

TEST(RunFigures, AFallBackSaysHowSoonTheRateWasBackAndTheKeyFramesAfterIt) {
    const auto f = figures_of(fallback_record());
    ASSERT_TRUE(f.fallback);
    const auto& fb = *f.fallback;
    EXPECT_EQ(fb.at_s, 10);
    ASSERT_EQ(fb.seconds.size(), static_cast<std::size_t>(kBeforeFallbackSeconds + kAfterFallbackSeconds));
    EXPECT_EQ(fb.seconds.front().from_s, -kBeforeFallbackSeconds);
    EXPECT_NEAR(fb.before_kbps, 5000, 1);
    EXPECT_DOUBLE_EQ(*fb.asked_before_kbps, 5000);
    EXPECT_NEAR(*fb.lowest_after_kbps, 500, 1);
    // 80 % of a second received once 0.8 s of it came at 5000: 12.8 s, a
    // second-long span whose middle is 2.3 s after the fall-back.
    ASSERT_TRUE(fb.back_s);
    EXPECT_NEAR(*fb.back_s, 2.3, 0.1);
    EXPECT_DOUBLE_EQ(*fb.asked_back_s, 2);
    EXPECT_EQ(fb.keyframes_after, 1u);
}

TEST(RunFigures, ARateThatNeverFellIsBackAtOnceAndOneThatStaysDownIsNeverBack) {
    auto steady = fallback_record();
    steady.access_units.clear();
    receive(steady, 0, 20, 5000);
    steady.host.steps.resize(1);
    const auto f = figures_of(steady);
    EXPECT_EQ(f.fallback->back_s, 0);
    EXPECT_EQ(f.fallback->asked_back_s, 0);

    auto down = fallback_record();
    down.access_units.clear();
    receive(down, 0, 10, 5000);
    receive(down, 10, 20, 500);
    down.host.steps.pop_back();
    const auto g = figures_of(down);
    EXPECT_FALSE(g.fallback->back_s);
    EXPECT_FALSE(g.fallback->asked_back_s);
}

}  // namespace
}  // namespace ov::line_bench
