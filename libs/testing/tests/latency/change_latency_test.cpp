/*
 * Checks how the time from a recorded screen change to the first decoded picture showing it is
 * measured, along with the pieces around that measurement. The table cases play a list of changes
 * and pictures through one ChangeLatency and compare each result, then the samples and counts. The
 * remaining tests cover the text form of a change, the reader that follows a growing log of them,
 * the sampling of a colour from a picture, and the summary of the samples.
 */
#include "ov/testing/change_latency.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ov/testing/change_log.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/latency_samples.h"

namespace {

using ov::testing::ChangeLatency;
using ov::testing::ScreenChange;

// Cases are written in milliseconds while the code under test takes nanoseconds: 540 becomes
// 540000000.
std::int64_t ns(double ms) { return static_cast<std::int64_t>(ms * 1e6); }

// One step of a run: a change recorded, or a picture decoded with the patch
// in a change colour, in a colour of none, or outside the picture.
struct Step {
    // Only kPicture may carry an expected latency. kGrey and kOutside must never give one, and
    // their colour is not used.
    enum Kind { kChange, kPicture, kGrey, kOutside } kind;
    int colour = 0;
    double at_ms = 0;
    std::optional<double> latency_ms;
};
Step change(int colour_index, double at_ms) { return {Step::kChange, colour_index, at_ms, std::nullopt}; }
// Leaving out latency_ms states that this picture must yield no sample, which the run checks just
// as strictly as a value.
Step picture(int colour_index, double at_ms, std::optional<double> latency_ms = std::nullopt) {
    return {Step::kPicture, colour_index, at_ms, latency_ms};
}
Step grey(double at_ms) { return {Step::kGrey, 0, at_ms, std::nullopt}; }
Step outside(double at_ms) { return {Step::kOutside, 0, at_ms, std::nullopt}; }

// The colour as a lossy decoder gives it back: off by a few steps.
std::array<std::uint8_t, 3> decoded(std::uint32_t rgb) {
    // The sum is made in int and then cut to eight bits, so a channel too close to 0 or 255 would
    // wrap: a red of 0 would come back as 247.
    auto off = [](std::uint32_t c, int d) { return static_cast<std::uint8_t>(static_cast<int>(c & 0xff) + d); };
    return {off(rgb >> 16, -9), off(rgb >> 8, 7), off(rgb, 11)};
}

struct Case {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::vector<Step> steps;
    // In each case measured, missed, unmeasured and pending add up to the number of changes;
    // hidden pictures are counted apart. In EachChangeSeen the first change is unmeasured, and the
    // other two take 540 - 500 = 40 ms and 1050 - 1000 = 50 ms.
    ChangeLatency::Counts counts;
};

class ChangeLatencyRuns : public ::testing::TestWithParam<Case> {};

// Order matters, since all steps feed the same object. In ASkippedChangeIsMissed, the picture at
// 650 shows change 2, made at 600, so 50 ms is measured and change 1, never seen, becomes missed.
// In the six-changes case the late picture of colour 0 matches nothing; picture 7 then gives 40 ms
// and leaves changes 1 to 6 missed.
TEST_P(ChangeLatencyRuns, MatchesChangesToTheFirstPictureThatShowsThem) {
    ChangeLatency latency;
    std::vector<double> expected;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& s = GetParam().steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (s.kind) {
            case Step::kChange:
                latency.add_change({s.colour, ns(s.at_ms)});
                continue;
            case Step::kPicture: {
                auto got = latency.add_picture(decoded(ov::testing::change_colour(s.colour)), ns(s.at_ms));
                // Must stop the test on a mismatch, because the expected value is dereferenced
                // below whenever there is a result.
                ASSERT_EQ(got.has_value(), s.latency_ms.has_value());
                if (got) {
                    EXPECT_DOUBLE_EQ(*got, *s.latency_ms);
                    expected.push_back(*s.latency_ms);
                }
                continue;
            }
            case Step::kGrey:
                // A colour that belongs to no change. The patch was in the picture but could not
                // be told, so it counts as a hidden picture.
                EXPECT_EQ(latency.add_picture(std::array<std::uint8_t, 3>{128, 128, 128}, ns(s.at_ms)), std::nullopt);
                continue;
            case Step::kOutside:
                // No colour at all: the patch lay outside the picture, which also counts as
                // hidden.
                EXPECT_EQ(latency.add_picture(std::nullopt, ns(s.at_ms)), std::nullopt);
                continue;
        }
    }
    // The samples must be the same values in the order in which the pictures returned them.
    EXPECT_EQ(latency.samples_ms(), expected);
    const auto c = latency.counts();
    const auto& want = GetParam().counts;
    EXPECT_EQ(c.measured, want.measured);
    EXPECT_EQ(c.missed, want.missed);
    EXPECT_EQ(c.unmeasured, want.unmeasured);
    EXPECT_EQ(c.hidden_pictures, want.hidden_pictures);
    EXPECT_EQ(c.pending, want.pending);
}

// Counts: measured, missed, unmeasured, hidden pictures, pending.
INSTANTIATE_TEST_SUITE_P(
    Table, ChangeLatencyRuns,
    ::testing::Values(
        Case{"EachChangeSeen",
             {change(0, -500), picture(0, 0), change(1, 500), picture(0, 510), picture(1, 540, 40), picture(1, 570),
              change(2, 1000), picture(2, 1050, 50)},
             {2, 0, 1, 0, 0}},
        // The painter ran before the viewer joined: the first picture shows
        // the latest change, but not when it was made.
        Case{"ChangesBeforeTheFirstPictureAreNotMeasured",
             {change(0, -1500), change(1, -1000), change(2, -500), picture(2, 0), change(3, 0), picture(3, 30, 30)},
             {1, 0, 3, 0, 0}},
        Case{"ASkippedChangeIsMissed",
             {change(0, -10), picture(0, 0), change(1, 500), change(2, 600), picture(0, 590), picture(2, 650, 50)},
             {1, 1, 1, 0, 0}},
        Case{"ChangesWhileThePatchIsCoveredAreNotMeasured",
             {change(0, -10), picture(0, 0), grey(100), change(1, 200), outside(300), picture(1, 400),
              change(2, 500), picture(2, 540, 40)},
             {1, 0, 2, 2, 0}},
        // A picture half way between two colours, decoded after the change.
        Case{"APictureBetweenColoursAfterTheChangeKeepsItMeasured",
             {change(0, -10), picture(0, 0), change(1, 100), grey(120), picture(1, 150, 50)},
             {1, 0, 1, 1, 0}},
        // Six changes later the colour comes round again; the stalled picture
        // that still shows the first change must not count as showing it.
        Case{"TheSameColourSixChangesOnIsNotTakenForTheOldOne",
             {change(0, -10), picture(0, 0), change(1, 100), change(2, 200), change(3, 300), change(4, 400),
              change(5, 500), change(6, 600), picture(0, 610), change(7, 700), picture(7, 740, 40)},
             {1, 6, 1, 0, 0}},
        // The patch was in sight from the first picture on, whatever its
        // colour then: the next change is measured.
        Case{"AColourWithNoChangeBehindItIsPassedOver",
             {picture(3, 0), change(4, 50), picture(3, 60), picture(4, 90, 40)},
             {1, 0, 0, 0, 0}},
        Case{"AChangeRecordedAfterThePictureIsNotMatchedToIt",
             {change(0, -10), picture(0, 0), change(1, 100), picture(1, 90), picture(1, 130, 30)},
             {1, 0, 1, 0, 0}},
        Case{"ChangesNotShownYetArePending",
             {change(0, -10), picture(0, 0), change(1, 500), picture(0, 520)},
             {0, 0, 1, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// The written record ends in a newline, but the parser takes the line without it.
TEST(ChangeRecord, ReadsWhatItWrites) {
    const ScreenChange c{17, 1234567890123};
    EXPECT_EQ(ov::testing::change_record(c), "17 1234567890123\n");
    auto back = ov::testing::parse_change_record("17 1234567890123");
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c);
}

TEST(ChangeRecord, RefusesLinesThatAreNoRecord) {
    // These cover an empty line, a word for a number, a missing time, trailing text, a doubled
    // space, negative values, and a time too large for 64 bits.
    for (const char* line : {"", "x 5", "3", "3 ", "3 12 x", "3  12", "-1 5", "3 -5", "3 99999999999999999999"}) {
        SCOPED_TRACE(line);
        auto r = ov::testing::parse_change_record(line);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().to_string().find("change record"), std::string::npos);
    }
}

// A 8x4 picture whose pixel (x, y) is {20x, 20y, 0}.
std::vector<std::uint8_t> ramp() {
    // Rows follow one another with three bytes a pixel, 96 bytes in all. The largest value is 20 *
    // 7 = 140, so nothing wraps.
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) rgb.insert(rgb.end(), {static_cast<std::uint8_t>(20 * x), static_cast<std::uint8_t>(20 * y), 0});
    return rgb;
}

TEST(PatchColour, MapsScreenPointsIntoThePicture) {
    struct Row {
        const char* what;
        int x, y, screen_w, screen_h;
        std::optional<std::array<std::uint8_t, 3>> want;
    };
    // On an even ramp the mean around a point equals the point's own value, so (3, 2) gives {60,
    // 40, 0}. At the corner only pixels 0 and 1 of each axis are inside, and (0 + 20) / 2 = 10. At
    // half size, screen (5, 3) rounds down to picture (2, 1).
    const std::vector<Row> rows = {
        {"unscaled, the mean around (3, 2)", 3, 2, 8, 4, std::array<std::uint8_t, 3>{60, 40, 0}},
        {"half size: screen (5, 3) is picture (2, 1)", 5, 3, 16, 8, std::array<std::uint8_t, 3>{40, 20, 0}},
        {"the corner, the mean of what is inside", 0, 0, 16, 8, std::array<std::uint8_t, 3>{10, 10, 0}},
        {"no screen size: the picture's own", 3, 2, 0, 0, std::array<std::uint8_t, 3>{60, 40, 0}},
        {"right of the screen", 16, 0, 16, 8, std::nullopt},
        {"above the screen", 2, -1, 16, 8, std::nullopt},
    };
    const auto rgb = ramp();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(ov::testing::patch_colour(rgb, 8, 4, r.x, r.y, r.screen_w, r.screen_h), r.want);
    }
    // Ten bytes where the stated 8x4 size needs 96: the answer must be no colour instead of a read
    // past the end.
    EXPECT_EQ(ov::testing::patch_colour(std::span(rgb).first(10), 8, 4, 1, 1, 8, 4), std::nullopt)
        << "a buffer shorter than its size";
}

TEST(ChangeLogReader, FollowsTheFileLineByLine) {
    ov::testing::TempDir dir;
    const auto path = dir.path() / "changes";
    ov::testing::ChangeLogReader reader(path);
    // A log that does not exist yet is no error, so a reader may be started before the writer.
    auto none = reader.read_new();
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_TRUE(none->empty()) << "no file yet";

    std::ofstream out(path);
    // The second line is flushed half written. The reader must hold "1 2" back, or it would report
    // a change at time 2 that was never made.
    out << "0 100\n1 2" << std::flush;
    auto first = reader.read_new();
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(*first, (std::vector<ScreenChange>{{0, 100}}));

    // Completes the held line as "1 200", then adds a bad line, which must be counted and skipped
    // without losing the good one after it.
    out << "00\nnot a record\n2 300\n" << std::flush;
    auto rest = reader.read_new();
    ASSERT_TRUE(rest) << rest.error().to_string();
    EXPECT_EQ(*rest, (std::vector<ScreenChange>{{1, 200}, {2, 300}}));
    EXPECT_EQ(reader.malformed(), 1u);
    ASSERT_TRUE(reader.first_malformed());
    EXPECT_NE(reader.first_malformed()->to_string().find("not a record"), std::string::npos);
    EXPECT_TRUE(reader.read_new()->empty());
}

TEST(ChangeLogReader, ReportsAFileItCannotOpenOrRead) {
    ov::testing::TempDir dir;
    std::ofstream(dir.path() / "file") << "0 1\n";
    struct Row {
        std::filesystem::path path;
        const char* want;
    };
    // A path below a regular file cannot be opened, while a directory can be opened but not read,
    // so the two rows reach the two different errors.
    for (const Row& r : {Row{dir.path() / "file" / "changes", "open "}, Row{dir.path(), "read "}}) {
        SCOPED_TRACE(r.path.string());
        ov::testing::ChangeLogReader reader(r.path);
        auto got = reader.read_new();
        ASSERT_FALSE(got);
        // rfind with position 0 tests that the message starts with the action and the path.
        EXPECT_EQ(got.error().to_string().rfind(r.want + r.path.string(), 0), 0u) << got.error().to_string();
    }
}

TEST(LatencySamples, SummarisesByNearestRank) {
    EXPECT_EQ(ov::testing::summarise({}), std::nullopt);
    // Given out of order, so the summary has to sort. Of 11 samples the median is rank 6, which is
    // 60, and the 95th percentile is rank 10.45 rounded up to 11, which is 200; nothing is
    // interpolated.
    auto s = ov::testing::summarise({40, 10, 30, 20, 50, 60, 70, 80, 90, 100, 200});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->count, 11u);
    EXPECT_DOUBLE_EQ(s->median, 60);
    EXPECT_DOUBLE_EQ(s->p95, 200);
    EXPECT_DOUBLE_EQ(s->min, 10);
    EXPECT_DOUBLE_EQ(s->max, 200);
}

}  // namespace
