// Which change a picture shows, when the picture may come long after the
// change and the strip's code repeats every kCodes changes.
#include "change_timeline.h"

#include <gtest/gtest.h>

#include "coded_patch.h"

namespace ov::line_bench {
namespace {

constexpr std::int64_t ms(double v) { return static_cast<std::int64_t>(v * 1e6); }

// Changes 0..count-1, one every `every_ms` from 1 s on.
ChangeTimeline with_changes(std::uint64_t count, double every_ms) {
    ChangeTimeline t;
    for (std::uint64_t i = 0; i < count; ++i) t.add_change(i, ms(1000 + every_ms * static_cast<double>(i)));
    return t;
}

std::uint32_t code_of(std::uint64_t index) { return static_cast<std::uint32_t>(index % kCodes); }

TEST(ChangeTimeline, TakesTheFirstPictureOfEachChangeAsItsShowing) {
    auto t = with_changes(3, 200);  // at 1000, 1200, 1400 ms
    EXPECT_EQ(t.add_picture(code_of(0), ms(1030)), 0u);
    EXPECT_EQ(t.add_picture(code_of(0), ms(1063)), 0u);  // the same change again
    EXPECT_EQ(t.add_picture(code_of(1), ms(1240)), 1u);
    EXPECT_EQ(t.add_picture(std::nullopt, ms(1273)), std::nullopt);
    EXPECT_EQ(t.changes()[0].first_shown_ns, ms(1030));
    EXPECT_EQ(t.changes()[1].first_shown_ns, ms(1240));
    EXPECT_FALSE(t.changes()[2].first_shown_ns);
    ASSERT_EQ(t.pictures().size(), 4u);
    EXPECT_EQ(t.pictures()[3].change, std::nullopt);
    const auto c = t.counts(0, ms(10'000));
    EXPECT_EQ(c.shown, 2u);
    EXPECT_EQ(c.never_shown, 1u);
    EXPECT_EQ(c.unreadable_pictures, 1u);
}

TEST(ChangeTimeline, APictureSecondsLateNamesTheOldChangeItShows) {
    // 100 changes 100 ms apart; a picture at 9.95 s still shows change 3.
    auto t = with_changes(100, 100);
    EXPECT_EQ(t.add_picture(code_of(3), ms(9950)), 3u);
    EXPECT_EQ(*t.changes()[3].first_shown_ns - t.changes()[3].at_ns, ms(8650));
    // Changes before it that no picture showed were missed; those after it
    // are not shown yet.
    const auto c = t.counts(0, ms(100'000));
    EXPECT_EQ(c.missed, 3u);
    EXPECT_EQ(c.never_shown, 96u);
    // Counted only for the changes made in the span asked about.
    EXPECT_EQ(t.counts(ms(1000), ms(1200)).missed, 2u);
}

TEST(ChangeTimeline, ACodeThatRepeatsNamesTheLatestChangeOfItMadeBeforeThePicture) {
    auto t = with_changes(kCodes + 10, 10);
    const std::uint64_t wrapped = kCodes + 4;  // spells what change 4 spelt
    const auto after = t.changes()[wrapped].at_ns + ms(1);
    EXPECT_EQ(t.add_picture(code_of(4), after), wrapped);
    // Before the wrapped change was made, the code can only be change 4.
    auto early = with_changes(kCodes + 10, 10);
    EXPECT_EQ(early.add_picture(code_of(4), early.changes()[wrapped].at_ns - ms(1)), 4u);
    // A code no change made so far spells names nothing.
    auto young = with_changes(3, 100);
    EXPECT_EQ(young.add_picture(code_of(7), ms(5000)), std::nullopt);
    EXPECT_EQ(young.add_picture(code_of(2), ms(1100)), std::nullopt);  // change 2 is not made yet
}

TEST(ChangeTimeline, TakesChangesOnlyInOrder) {
    ChangeTimeline t;
    t.add_change(0, ms(1));
    t.add_change(2, ms(2));  // a gap: not the next one
    t.add_change(1, ms(3));
    ASSERT_EQ(t.changes().size(), 2u);
    EXPECT_EQ(t.changes()[1].at_ns, ms(3));
}

}  // namespace
}  // namespace ov::line_bench
