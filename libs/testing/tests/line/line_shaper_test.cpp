// One direction of the impaired line on a clock of the test's own: what it
// loses, drops and delays, to the microsecond and the same on every run.
#include "line/line_shaper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

namespace {

using namespace std::chrono_literals;
using ov::testing::LineImpairment;
using ov::testing::detail::LineClock;
using ov::testing::detail::LineShaper;

const LineClock::time_point kT0 = LineClock::time_point{} + 1000s;

std::vector<std::uint8_t> numbered(std::uint32_t n, std::size_t size) {
    std::vector<std::uint8_t> bytes(std::max<std::size_t>(size, sizeof n));
    std::memcpy(bytes.data(), &n, sizeof n);
    return bytes;
}

std::uint32_t number_of(const LineShaper::Datagram& d) {
    std::uint32_t n = 0;
    std::memcpy(&n, d.bytes.data(), sizeof n);
    return n;
}

// Offers `count` numbered datagrams of `size` bytes, one every `gap`, and
// takes each as it comes due (the clock moving in steps of 50 us): the
// arrival and the leaving time of each that came out, by number.
struct Run {
    std::map<std::uint32_t, LineClock::time_point> arrived;
    std::map<std::uint32_t, LineClock::time_point> left;
    std::vector<std::uint32_t> order;
};
Run pass(LineShaper& shaper, std::uint32_t count, LineClock::duration gap, std::size_t size = 1200) {
    Run run;
    auto now = kT0;
    auto next_offer = kT0;
    std::uint32_t offered = 0;
    while (offered < count || shaper.next_due()) {
        if (offered < count && now >= next_offer) {
            run.arrived[offered] = now;
            shaper.offer(now, numbered(offered, size), 1, false);
            ++offered;
            next_offer += gap;
        }
        while (auto d = shaper.take_due(now, false)) {
            EXPECT_LE(d->leaves, now);
            run.left[number_of(*d)] = d->leaves;
            run.order.push_back(number_of(*d));
            shaper.delivered(*d, now);
        }
        now += 50us;
    }
    return run;
}

double ms(LineClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct DelayCase {
    const char* name;
    std::chrono::microseconds delay;
    std::chrono::microseconds jitter;
    LineClock::duration gap;
    friend void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }
};

class LineDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(LineDelay, HoldsEachDatagramForTheDelayWithinItsJitterAndNeverReorders) {
    const auto& c = GetParam();
    LineShaper shaper({.delay = c.delay, .jitter = c.jitter}, 1, 64u << 20);
    const auto run = pass(shaper, 2000, c.gap);
    ASSERT_EQ(run.order.size(), 2000u);
    const double lowest = std::max(0.0, ms(c.delay - c.jitter)), highest = ms(c.delay + c.jitter);
    double seen_min = 1e9, seen_max = 0;
    for (std::uint32_t i = 0; i < 2000; ++i) {
        ASSERT_EQ(run.order[i], i) << "reordered";
        const double held = ms(run.left.at(i) - run.arrived.at(i));
        EXPECT_GE(held, lowest - 1e-6) << i;
        EXPECT_LE(held, highest + 1e-6) << i;
        seen_min = std::min(seen_min, held);
        seen_max = std::max(seen_max, held);
    }
    // The jitter spreads the delay over its range (wide gaps: nothing ahead
    // holds a datagram back).
    if (c.gap > 2 * c.jitter && c.jitter > 0us) {
        EXPECT_LT(seen_min, lowest + ms(c.jitter) * 0.1);
        EXPECT_GT(seen_max, highest - ms(c.jitter) * 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineDelay,
    ::testing::Values(DelayCase{"fixed", 20ms, 0us, 1ms}, DelayCase{"jitter_sparse", 70ms, 20ms, 50ms},
                      // Datagrams closer than the jitter: order holds them back.
                      DelayCase{"jitter_dense", 70ms, 20ms, 1ms},
                      // Jitter larger than the delay: never before its arrival.
                      DelayCase{"jitter_over_delay", 5ms, 20ms, 1ms}),
    [](const auto& info) { return std::string(info.param.name); });

std::set<std::uint32_t> lost_numbers(double loss, std::uint32_t seed, std::uint32_t count) {
    LineShaper shaper({.loss = loss}, seed, 64u << 20);
    const auto run = pass(shaper, count, 10us, 100);
    std::set<std::uint32_t> lost;
    for (std::uint32_t i = 0; i < count; ++i)
        if (!run.left.contains(i)) lost.insert(i);
    EXPECT_EQ(shaper.totals().lost, lost.size());
    return lost;
}

TEST(LineLoss, LosesItsShareAtRandomAndTheSameDatagramsForTheSameSeed) {
    constexpr std::uint32_t kCount = 100'000;
    for (double loss : {0.005, 0.01, 0.03}) {
        SCOPED_TRACE(loss);
        const auto a = lost_numbers(loss, 7, kCount);
        // Within about three standard deviations of the binomial.
        const double expected = loss * kCount, spread = 3.5 * std::sqrt(expected);
        EXPECT_NEAR(static_cast<double>(a.size()), expected, spread);
        EXPECT_EQ(lost_numbers(loss, 7, kCount), a);
        EXPECT_NE(lost_numbers(loss, 8, kCount), a);
        // Not in runs: the gaps between losses spread out.
        std::uint32_t adjacent = 0;
        for (auto n : a) adjacent += a.contains(n + 1) ? 1 : 0;
        EXPECT_LT(adjacent, a.size() * loss * 3 + 5);
    }
    EXPECT_TRUE(lost_numbers(0, 7, 1000).empty());
    EXPECT_EQ(lost_numbers(1, 7, 1000).size(), 1000u);
}

TEST(LineRateCap, PassesTheCapOutOfABoundedBufferAndDropsWhatArrivesWhenItIsFull) {
    // 1 Mbit/s out of 16,000 bytes, offered 2 Mbit/s for 10 s.
    LineShaper shaper({.rate_bps = 1'000'000, .buffer_bytes = 16'000}, 1, 64u << 20);
    const auto run = pass(shaper, 2500, 4ms, 1000);
    const auto& t = shaper.totals();
    EXPECT_EQ(t.datagrams_in, 2500u);
    EXPECT_EQ(t.datagrams_out + t.dropped_full, 2500u);
    EXPECT_GT(t.dropped_full, 1000u);
    // 8 ms a datagram at the cap: never closer, and the span carries the cap.
    for (std::size_t i = 1; i < run.order.size(); ++i)
        ASSERT_GE(run.left.at(run.order[i]) - run.left.at(run.order[i - 1]), 8ms - 1us);
    const double seconds = ms(run.left.at(run.order.back()) - run.left.at(run.order.front())) / 1000;
    const double carried_bps = static_cast<double>(run.order.size() - 1) * 8000 / seconds;
    EXPECT_NEAR(carried_bps, 1e6, 1e6 * 0.005);
    EXPECT_LE(t.max_buffer_bytes, 16'000u);
    EXPECT_GE(t.max_buffer_bytes, 15'000u);
    // A full buffer takes 128 ms to drain at the cap.
    EXPECT_NEAR(ms(t.max_queueing), 128, 8.5);

    // Below the cap each datagram waits only for its own bits.
    LineShaper light({.rate_bps = 1'000'000, .buffer_bytes = 16'000}, 1, 64u << 20);
    (void)pass(light, 500, 20ms, 1000);
    EXPECT_EQ(light.totals().dropped_full, 0u);
    EXPECT_EQ(light.totals().max_buffer_bytes, 1000u);
    EXPECT_EQ(light.totals().max_queueing, 8ms);
}

TEST(LineRateCap, AddsTheDelayAfterTheBuffer) {
    LineShaper shaper({.delay = 40ms, .rate_bps = 8'000'000, .buffer_bytes = 64 * 1024}, 1, 64u << 20);
    shaper.offer(kT0, numbered(0, 1000), 1, false);  // 1 ms at the cap
    shaper.offer(kT0, numbered(1, 1000), 1, false);
    EXPECT_EQ(shaper.next_due(), kT0 + 41ms);
    ASSERT_TRUE(shaper.take_due(kT0 + 41ms, false));
    EXPECT_EQ(shaper.next_due(), kT0 + 42ms);
}

TEST(LineOutage, DropsWhatArrivesAndWhatComesDueWhileDown) {
    LineShaper shaper({.delay = 10ms}, 1, 64u << 20);
    shaper.offer(kT0, numbered(0, 100), 1, false);
    shaper.offer(kT0 + 1ms, numbered(1, 100), 1, false);
    shaper.offer(kT0 + 2ms, numbered(2, 100), 1, true);   // arrives while down
    shaper.offer(kT0 + 20ms, numbered(3, 100), 1, false);
    // The line is down as the first two come due.
    EXPECT_FALSE(shaper.take_due(kT0 + 12ms, true));
    auto after = shaper.take_due(kT0 + 30ms, false);
    ASSERT_TRUE(after);
    EXPECT_EQ(number_of(*after), 3u);
    EXPECT_EQ(shaper.totals().dropped_down, 3u);
    EXPECT_EQ(shaper.held_bytes(), 0u);
}

TEST(LineMemory, HoldsNoMoreThanItsLimitWithoutACapAndTheCapsShareWithOne) {
    // No cap: one second of delay, 10 MB offered at once, 1 MB allowed.
    LineShaper open_line({.delay = 1s}, 1, 1'000'000);
    for (std::uint32_t i = 0; i < 10'000; ++i) open_line.offer(kT0, numbered(i, 1000), 1, false);
    EXPECT_LE(open_line.held_bytes(), 1'000'000u);
    EXPECT_EQ(open_line.totals().dropped_held_limit, 10'000u - 1'000'000 / (1000 + LineShaper::kHeldOverheadBytes));
    // An empty datagram still counts.
    LineShaper empties({.delay = 1s}, 1, 64'000);
    for (int i = 0; i < 10'000; ++i) empties.offer(kT0, {}, 1, false);
    EXPECT_EQ(empties.totals().dropped_held_limit, 9'000u);

    // A cap of 2 Mbit/s with 100 ms of delay and 32 KB of buffer holds about
    // 25 KB in the delay and the buffer, whatever is offered.
    LineShaper capped({.delay = 100ms, .rate_bps = 2'000'000, .buffer_bytes = 32'000}, 1, 64u << 20);
    std::size_t most = 0;
    auto now = kT0;
    for (std::uint32_t i = 0; i < 20'000; ++i, now += 100us) {
        capped.offer(now, numbered(i, 1200), 1, false);
        while (capped.take_due(now, false)) {
        }
        most = std::max(most, capped.held_bytes());
    }
    const std::size_t bound = 32'000 + 25'000;
    EXPECT_LE(most, bound + bound / 1200 * LineShaper::kHeldOverheadBytes + 1200);
}

TEST(LineCounters, EachSpanCountsItsOwnAndTheTotalsEverything) {
    LineShaper shaper({.rate_bps = 1'000'000, .buffer_bytes = 4000}, 1, 64u << 20);
    for (std::uint32_t i = 0; i < 6; ++i) shaper.offer(kT0, numbered(i, 1000), 1, false);
    const auto first = shaper.take_span();
    EXPECT_EQ(first.datagrams_in, 6u);
    EXPECT_EQ(first.dropped_full, 2u);
    EXPECT_EQ(first.max_buffer_bytes, 4000u);
    shaper.offer(kT0 + 1s, numbered(9, 500), 1, false);
    const auto second = shaper.take_span();
    EXPECT_EQ(second.datagrams_in, 1u);
    EXPECT_EQ(second.dropped_full, 0u);
    EXPECT_EQ(second.max_buffer_bytes, 500u);
    EXPECT_EQ(shaper.totals().datagrams_in, 7u);
    EXPECT_EQ(shaper.totals().max_buffer_bytes, 4000u);
}

}  // namespace
