// The video pacer over a real QUIC connection through an impaired line, with
// a model of the encoder in front of it: a session's first seconds on a slow
// line, a fall-back from a direct path to a relay that is further away, and
// a long round trip. The bounds leave room for a loaded machine: the line
// and the connection run on its clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "paced_video_line.h"

namespace ov::host_engine::test {
namespace {

using namespace std::chrono_literals;
using testing::LineImpairment;

LineImpairment line(std::chrono::microseconds delay, std::chrono::microseconds jitter, double loss, double mbps) {
    return {.delay = delay, .jitter = jitter, .loss = loss, .rate_bps = static_cast<std::uint64_t>(mbps * 1e6),
            .buffer_bytes = 64 * 1024};
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The first key frame, of the ceiling's size, goes out through a connection
// in its start-up on a line slower than the ceiling. What the connection
// carries meanwhile is its start-up, not the line: the rate asked in the
// second second stays at least half of what the line carries, and the
// pictures made while the key frame drains wait for it instead of bringing
// another key frame on top.
TEST(PacerOnALine, TheFirstSecondsOfASessionOnASlowLineKeepTheLinesRate) {
    const struct {
        const char* name;
        LineImpairment up, down;
        double line_kbps;
    } lines[] = {
        {"4 Mbit/s, 40 ms one way, 1 % loss", line(40ms, 0ms, 0.01, 4), line(40ms, 0ms, 0.01, 1), 4000},
        {"2 Mbit/s, 70 +- 20 ms one way, 3 % loss", line(70ms, 20ms, 0.03, 2), line(70ms, 20ms, 0.03, 2), 2000},
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(l.name);
        PacedLineOptions o;
        o.up = l.up;
        o.down = l.down;
        o.length = 4s;
        auto r = run_paced_line(o);
        ASSERT_TRUE(r) << r.error().to_string();
        const auto table = describe(*r);
        std::fputs(table.c_str(), stdout);
        EXPECT_GE(r->seconds[1].asked_kbps, 0.5 * l.line_kbps) << table;
        EXPECT_EQ(r->keyframe_requests, 0u) << table;
        EXPECT_EQ(r->dropped, 0u) << table;
    }
}

// The media move to a direct path 5 ms away, then the viewer closes it and
// they fall back to the relay, 60 ms away: the relay's longer round trip is
// the path's, not a queue of the video's, so the rate stays; the fall-back
// costs one key frame.
TEST(PacerOnALine, AFallBackToAFartherRelayKeepsTheRate) {
    PacedLineOptions o;
    o.up = line(30ms, 0ms, 0, 25);
    o.down = line(30ms, 0ms, 0, 25);
    o.second = PacedLineOptions::SecondPath{
        .up = line(2500us, 0ms, 0, 25), .down = line(2500us, 0ms, 0, 25), .move_at = 2s, .close_at = 6s};
    o.length = 10s;
    auto r = run_paced_line(o);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto table = describe(*r);
    std::fputs(table.c_str(), stdout);
    ASSERT_EQ(r->fallbacks, 1u) << table;
    double before = 0, lowest_after = 1e9;
    for (const auto& s : r->samples) {
        if (s.at_s >= 4 && s.at_s < 6) before = std::max(before, static_cast<double>(s.asked_kbps));
        if (s.at_s >= 7 && s.at_s < 10) lowest_after = std::min(lowest_after, static_cast<double>(s.asked_kbps));
    }
    EXPECT_GE(lowest_after, 0.8 * before) << table;
    EXPECT_LE(r->keyframes_in(6, 9), 2u + 1) << "the fall-back's key frame, beside the periodic one\n" << table;
    EXPECT_GE(r->carried_kbps(7, 10), 0.8 * r->carried_kbps(3, 6)) << table;
}

// A 560 ms round trip, 10 Mbit/s, 0.2 % loss: once the connection has found
// the line (seconds, at that round trip), the rate stays at the ceiling and
// the pictures come steadily, as old as the line makes them. A lost packet
// holds what follows it on the stream for a round trip before its copy
// arrives, about once a second at this rate: that, not the pacer, is what
// the slowest pictures wait for.
TEST(PacerOnALine, ALongRoundTripIsAsSteadyAsAShortOne) {
    PacedLineOptions o;
    o.up = line(280ms, 0ms, 0.002, 10);
    o.down = line(280ms, 0ms, 0.002, 10);
    o.length = 16s;
    auto r = run_paced_line(o);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto table = describe(*r);
    std::fputs(table.c_str(), stdout);
    double asked = 0;
    int samples = 0;
    for (const auto& s : r->samples)
        if (s.at_s >= 10) {
            asked += s.asked_kbps;
            ++samples;
        }
    ASSERT_GT(samples, 0);
    EXPECT_GE(asked / samples, 4000.0) << table;
    const auto ages = r->ages_ms(10, 15);
    EXPECT_GE(ages.size(), 20u * 5) << table;
    EXPECT_LE(median(ages), 450.0) << table;
    EXPECT_LE(percentile(ages, 0.95), 1000.0) << table;
}

// The line goes down for five seconds and comes back: the viewer's next
// picture shows the screen as it is then, within a second of the return,
// and nothing made before the return comes after it.
TEST(PacerOnALine, AfterAnOutageThePresentComesFirst) {
    for (const bool holdable : {true, false}) {
        SCOPED_TRACE(holdable ? "a source that can be held" : "one that cannot");
        PacedLineOptions o;
        o.up = line(20ms, 0ms, 0.005, 25);
        o.down = line(20ms, 0ms, 0.005, 25);
        o.outage = PacedLineOptions::Outage{.at = 3s, .length = 5s};
        o.length = 12s;
        o.holdable = holdable;
        auto r = run_paced_line(o);
        ASSERT_TRUE(r) << r.error().to_string();
        const auto table = describe(*r);
        std::fputs(table.c_str(), stdout);
        const double back = 8.0;
        std::optional<double> first_fresh;
        std::size_t stale = 0;
        for (const auto& a : r->arrivals) {
            if (a.arrived_s < back) continue;
            if (a.made_s >= back) {
                if (!first_fresh) first_fresh = a.arrived_s;
            } else {
                ++stale;
                EXPECT_FALSE(first_fresh) << "made at " << a.made_s << " s, after a fresh picture\n" << table;
            }
        }
        ASSERT_TRUE(first_fresh) << table;
        std::printf("first fresh picture %.0f ms after the return, %zu older ones before it\n",
                    (*first_fresh - back) * 1000, stale);
        EXPECT_LT(*first_fresh - back, 1.0) << table;
        EXPECT_GE(r->carried_kbps(10, 12), 2500.0) << table;
    }
}

}  // namespace
}  // namespace ov::host_engine::test
