// The host's log, read back: what its encoder was asked and gave, on the
// viewer's clock, from a build that logs each second and from one that logs
// only the steps of the asked rate.
#include "host_rates.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ov::line_bench {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// 2026-12-18T02:40:39Z
constexpr std::int64_t kWall = 1'797'561'639 * kSecond;

// The fraction is six digits of microseconds, so .946046 has to come back as 946,046,000 ns on top
// of the whole second.
TEST(HostRates, ALogLinesStampIsTheWallClockInUtc) {
    EXPECT_EQ(log_line_wall_ns("2026-12-18T02:40:39.946046Z info  orvendal: x"), kWall + 946'046'000);
    // A stamp with nothing after the Z is still read. The refused ones below have a space for the
    // T, three fraction digits, a letter among the digits, or no stamp at all.
    EXPECT_EQ(log_line_wall_ns("2026-12-18T02:40:39.000000Z"), kWall);
    for (const char* bad : {"", "2026-12-18 02:40:39.946046Z info", "2026-12-18T02:40:39.946Z info",
                            "Error: the session threw", "2026-1x-18T02:40:39.946046Z info"})
        EXPECT_FALSE(log_line_wall_ns(bad)) << bad;
}

TEST(HostRates, TakesTheEncodersSecondsAndTheStepsOfTheAskedRateOnTheViewersClock) {
    // The viewer's clock stands 1000 s behind the wall clock.
    const std::int64_t offset = 1000 * kSecond;
    // Two of these lines make a step: the initialised one through bitrate_kbps and the changed one
    // through to_kbps. The two "encoder second" lines make a second each. The rest are near misses
    // that must add nothing: an opened line without a rate, the right message from another scope,
    // "changes" for "changed", and a line with no stamp.
    std::istringstream log(
        "2026-12-18T02:40:39.100000Z info  orvendal_host_session::capture_loop: encoder initialised w=1280 "
        "h=720 "
        "quality=2 bitrate_kbps=5000 backend=libx264 hardware=false\n"
        "2026-12-18T02:40:39.200000Z info  orvendal_codec: encoder opened backend=libx264 w=1280 h=720\n"
        "2026-12-18T02:40:40.100000Z debug orvendal_host_session::capture_loop::rate: encoder second "
        "span_ms=1000 "
        "asked_kbps=5000 produced_kbps=6100 pictures=30 keyframes=1\n"
        "2026-12-18T02:40:40.300000Z debug orvendal_host_session::capture_loop: encoder bit rate changed "
        "from_kbps=5000 to_kbps=841 line_bound=true\n"
        "2026-12-18T02:40:40.400000Z debug orvendal_host_session::other: encoder bit rate changed to_kbps=1\n"
        "2026-12-18T02:40:40.500000Z debug orvendal_host_session::capture_loop: encoder bit rate changes "
        "to_kbps=2\n"
        "not a line of the log\n"
        "2026-12-18T02:40:41.101000Z debug orvendal_host_session::capture_loop::rate: encoder second "
        "span_ms=1001 "
        "asked_kbps=841 produced_kbps=900 pictures=29 keyframes=0\n");
    const auto rates = read_host_rates(log, offset);
    // The offset is wall minus monotonic, so it is taken off a stamp to land on the viewer's
    // clock.
    const std::int64_t at = kWall - offset;
    // Two steps also means that the asked_kbps of an "encoder second" line is not taken for a
    // step.
    ASSERT_EQ(rates.steps.size(), 2u);
    EXPECT_EQ(rates.steps[0].at_ns, at + kSecond / 10);
    EXPECT_EQ(rates.steps[0].kbps, 5000u);
    EXPECT_EQ(rates.steps[1].at_ns, at + kSecond + 3 * kSecond / 10);
    EXPECT_EQ(rates.steps[1].kbps, 841u);
    ASSERT_EQ(rates.seconds.size(), 2u);
    // A logged second ends at its line's own stamp, here 40.1, and reaches back from there by
    // span_ms.
    EXPECT_EQ(rates.seconds[0].until_ns, at + kSecond + kSecond / 10);
    EXPECT_EQ(rates.seconds[0].span_ns, kSecond);
    EXPECT_EQ(rates.seconds[0].asked_kbps, 5000u);
    EXPECT_EQ(rates.seconds[0].produced_kbps, 6100u);
    EXPECT_EQ(rates.seconds[0].pictures, 30u);
    EXPECT_EQ(rates.seconds[0].keyframes, 1u);
    EXPECT_EQ(rates.seconds[1].span_ns, 1001 * kSecond / 1000);
    EXPECT_EQ(rates.seconds[1].produced_kbps, 900u);
}

TEST(HostRates, TheAskedRateOfASpanIsTheMeanOfItsSteps) {
    const HostRates rates{.seconds = {}, .steps = {{0, 1000}, {kSecond / 2, 3000}, {2 * kSecond, 500}}};
    struct Case {
        std::int64_t from, until;
        std::optional<double> kbps;
    };
    // Each rate weighs by how long it held: from 1 s to 3 s that is one second at 3000 and one at
    // 500, so 1750. Time before the first step is left out of the mean, so -1 s to 0.5 s gives
    // 1000 and not a third of it. A span wholly before the first step, or an empty one, has no
    // rate.
    for (const auto& c : {Case{0, kSecond, 2000}, Case{kSecond, 2 * kSecond, 3000},
                          Case{kSecond, 3 * kSecond, 1750}, Case{-kSecond, kSecond / 2, 1000},
                          Case{-kSecond, 0, std::nullopt}, Case{kSecond, kSecond, std::nullopt}}) {
        const auto kbps = rates.asked_kbps(c.from, c.until);
        // Both must agree on having a value before either is dereferenced; the assertion ends the
        // test otherwise.
        ASSERT_EQ(kbps.has_value(), c.kbps.has_value()) << c.from << ".." << c.until;
        if (kbps) {
            EXPECT_DOUBLE_EQ(*kbps, *c.kbps) << c.from << ".." << c.until;
        }
    }
}

TEST(HostRates, TheProducedRateOfASpanSharesEachLoggedSecondOutOverItsSpan) {
    HostRates rates;
    rates.seconds = {{.until_ns = kSecond, .span_ns = kSecond, .produced_kbps = 1000},
                     {.until_ns = 2 * kSecond, .span_ns = kSecond, .produced_kbps = 3000}};
    struct Case {
        std::int64_t from, until;
        std::optional<double> kbps;
    };
    // From 0.5 s to 1.5 s takes half of each logged second: (500 + 1500) / 1 s = 2000. From 1.5 s
    // to 2.5 s the log covers half the span, and the mean is over that half, so 3000 and not 1500.
    // From 1.9 s to 2.9 s a tenth is covered, too little to give a rate.
    for (const auto& c :
         {Case{kSecond / 2, 3 * kSecond / 2, 2000}, Case{0, 2 * kSecond, 2000},
          Case{3 * kSecond / 2, 5 * kSecond / 2, 3000},  // half covered
          Case{19 * kSecond / 10, 29 * kSecond / 10, std::nullopt}, Case{-kSecond, 0, std::nullopt}}) {
        const auto kbps = rates.produced_kbps(c.from, c.until);
        ASSERT_EQ(kbps.has_value(), c.kbps.has_value()) << c.from << ".." << c.until;
        if (kbps) {
            EXPECT_NEAR(*kbps, *c.kbps, 1e-6) << c.from << ".." << c.until;
        }
    }
}

TEST(HostRates, TheTwoClocksDifferByWhatTheSystemSays) {
    timespec wall{}, mono{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The difference is taken in whole nanoseconds and converted to double afterwards, since a
    // wall clock of about 1.8e18 ns is past what a double holds exactly.
    const std::int64_t read =
        (static_cast<std::int64_t>(wall.tv_sec) - mono.tv_sec) * kSecond + wall.tv_nsec - mono.tv_nsec;
    // A second's room for a preempted read: the two are years apart.
    EXPECT_NEAR(static_cast<double>(wall_minus_monotonic_ns() - read), 0.0, 1e9);
}

}  // namespace
}  // namespace ov::line_bench
