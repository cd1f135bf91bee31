// The lines of the command line, and the defaults they override.
#include "line_spec.h"

#include <gtest/gtest.h>

namespace ov::line_bench {
namespace {

using namespace std::chrono_literals;

// The checks below pick lines by position, so the order of the names is pinned first; a line
// inserted in the middle shifts every index after it.
TEST(LineSpec, TheDefaultLinesAreTheOnesOfTheMeasurementsTheyReplay) {
    std::vector<std::string> names;
    for (const auto& l : default_lines()) names.push_back(l.name);
    EXPECT_EQ(names, (std::vector<std::string>{"loopback", "line", "L1", "L2", "L3", "L4", "L5", "L6", "L7", "LF"}));
    const auto lines = default_lines();
    EXPECT_FALSE(lines[0].through_line);
    EXPECT_EQ(lines[1].describe(), "through the line, no impairment");
    EXPECT_EQ(lines[2].describe(), "20 ms one way, 0.5 % loss, 25 Mbit/s, 64 KiB buffer");
    // Directions that differ in one setting, here the rate, are each written out in full; equal
    // ones are described once, as for L1.
    EXPECT_EQ(lines[3].describe(),
              "up 40 ms one way, 1 % loss, 4 Mbit/s, 64 KiB buffer; down 40 ms one way, 1 % loss, 1 Mbit/s, 64 KiB "
              "buffer");
    EXPECT_EQ(lines[4].describe(), "70 +- 20 ms one way, 3 % loss, 2 Mbit/s, 64 KiB buffer");
    // L4 has to stay L1 plus an outage, so its text is built from L1's and a change to one alone
    // fails here.
    EXPECT_EQ(lines[5].describe(), lines[2].describe() + "; a 5 s outage in the middle");
    EXPECT_EQ(lines[6].describe(), "280 ms one way, 0.2 % loss, 10 Mbit/s, 64 KiB buffer");
    // A loss of zero is left out of the text.
    EXPECT_EQ(lines[7].describe(), "20 ms one way, 6 Mbit/s, 64 KiB buffer");
    EXPECT_EQ(lines[8].describe(), "20 ms one way, 10 Mbit/s, 64 KiB buffer");
    EXPECT_EQ(lines[9].describe(),
              "30 ms one way, 25 Mbit/s, 64 KiB buffer; direct path 2.5 ms one way, 25 Mbit/s, 64 KiB buffer");
    for (const auto& l : lines)
        if (l.name != "LF") {
            EXPECT_FALSE(l.direct) << l.name;
        }
}

// The direct path's line is the relay line's, but for what its own keys say,
// wherever they stand among the others.
TEST(LineSpec, TheDirectPathsLineTakesItsOwnSettingsOverTheRelayLines) {
    // The direct delay stands before the general one on purpose: if settings were simply applied
    // in reading order, delay=40ms would overwrite the 2 ms.
    auto l = parse_line("X=direct.delay=2ms,delay=40ms,loss=1%,rate=4M,direct.up.rate=10M,down.rate=1M");
    ASSERT_TRUE(l) << l.error().to_string();
    EXPECT_EQ(l->up.delay, 40ms);
    EXPECT_EQ(l->up.rate_bps, 4'000'000u);
    ASSERT_TRUE(l->direct);
    const auto d = l->direct_line();
    EXPECT_EQ(d.up.delay, 2ms);
    EXPECT_EQ(d.down.delay, 2ms);
    EXPECT_EQ(d.up.loss, 0.01);
    EXPECT_EQ(d.up.rate_bps, 10'000'000u);
    // The direct line inherits per direction: up has its own 10M, while down takes the relay
    // line's down.rate of 1M, not the general 4M.
    EXPECT_EQ(d.down.rate_bps, 1'000'000u);
    auto same = parse_line("Y=delay=40ms");
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->direct);
    // Without any direct key, direct stays unset and direct_line() gives the relay line's own
    // settings.
    EXPECT_EQ(same->direct_line().up.delay, 40ms);
}

TEST(LineSpec, ReadsEachSettingForBothDirectionsOrOne) {
    // A bare key sets both directions and an up. or down. key after it replaces one. Loss reads as
    // a percentage or a fraction, M is a decimal million but K is 1024, and an outage is its
    // length, then @ and its start.
    auto l = parse_line("X=delay=40ms,jitter=5ms,loss=1%,rate=2M,buffer=32K,up.rate=4M,down.loss=0.02,outage=3s@20s");
    ASSERT_TRUE(l) << l.error().to_string();
    EXPECT_EQ(l->name, "X");
    EXPECT_EQ(l->up.delay, 40ms);
    EXPECT_EQ(l->down.jitter, 5ms);
    EXPECT_EQ(l->up.loss, 0.01);
    EXPECT_EQ(l->down.loss, 0.02);
    EXPECT_EQ(l->up.rate_bps, 4'000'000u);
    EXPECT_EQ(l->down.rate_bps, 2'000'000u);
    EXPECT_EQ(l->down.buffer_bytes, 32u * 1024);
    ASSERT_TRUE(l->outage);
    EXPECT_EQ(l->outage->length, 3000ms);
    EXPECT_EQ(l->outage->at, 20'000ms);
    auto middle = parse_line("Y=outage=500ms");
    ASSERT_TRUE(middle);
    // An outage without @ leaves its start unset, which describe() words as "in the middle".
    EXPECT_FALSE(middle->outage->at);
    auto loopback = parse_line("Z=loopback");
    ASSERT_TRUE(loopback);
    EXPECT_FALSE(loopback->through_line);
    // Nothing after the equals sign is a valid line with a rate of 0, whereas a name without the
    // sign is refused below.
    auto plain = parse_line("P=");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->through_line);
    EXPECT_EQ(plain->up.rate_bps, 0u);
}

TEST(LineSpec, RefusesWhatItCannotRead) {
    // Refused are a missing name, sign, value or unit, an unknown key or suffix, a negative delay,
    // a loss above the whole in either spelling, and an outage of no length. Keys under direct.
    // are checked alike, and an outage is not accepted there even though it is for the line
    // itself.
    for (const char* bad : {"noname", "=delay=1ms", "X=delay", "X=delay=40", "X=delay=-1ms", "X=loss=120%",
                            "X=loss=2", "X=rate=4X", "X=colour=red", "X=up.speed=1M", "X=outage=0s",
                            "X=outage=2s@soon", "X=direct.speed=1M", "X=direct.delay=1", "X=direct.outage=1s"})
        EXPECT_FALSE(parse_line(bad).has_value()) << bad;
}

}  // namespace
}  // namespace ov::line_bench
