/*
 * Checks how a display is picked from an id string, switched to a mode of a given size and put
 * back, with FakeScreen standing in for the real screen. The fixture scripts two displays and
 * hands the same fake to DisplayResolution for both constructor arguments; the tests then read its
 * set_calls and current to see which switches were asked for and which took effect. Requests build
 * on each other: the first one for a display fixes the mode that a later 0 x 0 request restores,
 * so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include "fake_screen.h"
#include "ov/capture/display_resolution.h"

namespace ov::capture {
namespace {

using platform::screen::DisplayDesc;
using platform::screen::DisplayMode;
using testing::FakeScreen;

TEST(DistinctModeSizes, DropsZeroAndRepeatsAndSortsByArea) {
    // Six modes give four sizes: ids 2 and 3 repeat one size and id 5 is empty. The areas are
    // 1296000, 1440000, 2073600 and 2621440, so 1200 x 1200 lands after the wider 1440 x 900.
    const std::vector<DisplayMode> modes{{1, 1920, 1080}, {2, 1440, 900}, {3, 1440, 900},
                                         {4, 2048, 1280}, {5, 0, 0},      {6, 1200, 1200}};
    EXPECT_EQ(distinct_mode_sizes(modes),
              (std::vector<DisplaySize>{{1440, 900}, {1200, 1200}, {1920, 1080}, {2048, 1280}}));
    // Equal areas: the narrower first.
    EXPECT_EQ(distinct_mode_sizes({{1, 200, 100}, {2, 100, 200}}), (std::vector<DisplaySize>{{100, 200}, {200, 100}}));
}

class DisplayResolutionTest : public ::testing::Test {
protected:
    DisplayResolutionTest() {
        screen->display_list = {DisplayDesc{.id = 1, .width = 1920, .height = 1080, .primary = true},
                                DisplayDesc{.id = 42, .width = 1920, .height = 1080}};
        for (std::uint32_t id : {1u, 42u}) {
            // Mode ids carry the display id: display 1 gets 11 and 21, display 42 gets 52 and 62.
            // An id in an assertion thus tells which display's list the mode came from.
            screen->mode_lists[id] = {{10 + id, 1920, 1080}, {20 + id, 1280, 720}};
            screen->current[id] = {10 + id, 1920, 1080};
        }
    }
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    // Must stay below screen: members are initialized in declaration order, and this one takes the
    // pointer.
    DisplayResolution resolution{screen, screen};
};

TEST_F(DisplayResolutionTest, ChoosesTheDisplayFromTrimmedId) {
    struct Case {
        std::optional<std::string> id;
        std::uint32_t display;
    };
    // Spaces around the number are trimmed, including U+00A0 and U+3000, and a leading plus is
    // accepted. No id, zero, text or a space between digits falls back to display 1.
    const Case cases[] = {{" 42 ", 42},           {"\u00A042\u3000", 42}, {"+42", 42}, {std::nullopt, 1},
                          {"0", 1},               {"abc", 1},             {"4 2", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.value_or("(none)"));
        // The restore that ends each round is logged too, so the log is emptied before the next
        // count.
        screen->set_calls.clear();
        ASSERT_TRUE(resolution.set_display_resolution(c.id, 1280, 720));
        ASSERT_EQ(screen->set_calls.size(), 1u);
        EXPECT_EQ(screen->set_calls[0].first, c.display);
        ASSERT_TRUE(resolution.set_display_resolution(c.id, 0, 0));
    }
}

TEST_F(DisplayResolutionTest, MissingModeFailsButRecordsTheModeInForce) {
    auto missing = resolution.set_display_resolution("42", 800, 600);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "no 800x600 display mode available on this monitor");

    ASSERT_EQ(resolution.set_display_resolution("42", 1280, 720), (DisplaySize{1280, 720}));
    EXPECT_EQ(screen->current[42].width, 1280u);
    // 0 x 0 puts back the mode from before the first (failed) request.
    EXPECT_EQ(resolution.set_display_resolution("42", 0, 0), (DisplaySize{1920, 1080}));
    // 52 is 10 + 42, the id the fixture gave this display's starting mode.
    EXPECT_EQ(screen->current[42], (DisplayMode{52, 1920, 1080}));
    // Nothing recorded any more: the current size, no switch.
    const auto calls = screen->set_calls.size();
    EXPECT_EQ(resolution.set_display_resolution("42", 0, 0), (DisplaySize{1920, 1080}));
    EXPECT_EQ(screen->set_calls.size(), calls);
}

TEST_F(DisplayResolutionTest, RestoreWithNothingRecordedReportsTheCurrentSize) {
    EXPECT_EQ(resolution.set_display_resolution(std::nullopt, 0, 0), (DisplaySize{1920, 1080}));
    // With no entry, current_mode succeeds with an empty optional, and the size reported is 0 x 0
    // instead of an error.
    screen->current.erase(1);
    EXPECT_EQ(resolution.set_display_resolution(std::nullopt, 0, 0), (DisplaySize{0, 0}));
    EXPECT_TRUE(screen->set_calls.empty());
}

TEST_F(DisplayResolutionTest, RestoreBringsBackEveryChangedDisplay) {
    ASSERT_TRUE(resolution.set_display_resolution("1", 1280, 720));
    ASSERT_TRUE(resolution.set_display_resolution("42", 1280, 720));
    ASSERT_TRUE(resolution.set_display_resolution("42", 1920, 1080));
    ASSERT_TRUE(resolution.set_display_resolution("42", 1280, 720));  // original of 42 stays the first one
    // The request names only display 42, yet display 1 goes back to its first mode as well.
    EXPECT_EQ(resolution.set_display_resolution("42", 0, 0), (DisplaySize{1920, 1080}));
    EXPECT_EQ(screen->current[1], (DisplayMode{11, 1920, 1080}));
    EXPECT_EQ(screen->current[42], (DisplayMode{52, 1920, 1080}));
}

TEST_F(DisplayResolutionTest, BackendRefusalsCarryTheirCause) {
    screen->modes_error = Error("display 42 has no output");
    auto unread = resolution.set_display_resolution("42", 1280, 720);
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().to_string(), "CGDisplayCopyAllDisplayModes returned null: display 42 has no output");

    screen->modes_error.reset();
    // The fake refuses before it writes current, so display 42 stays in its starting mode through
    // the failures below.
    screen->set_error = Error("CGError -1");
    auto refused = resolution.set_display_resolution("42", 1280, 720);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "CGDisplaySetDisplayMode failed: CGError -1");

    // The failed requests still left a mode recorded, so 0 x 0 attempts a switch and meets the
    // same refusal instead of just reporting the current size.
    auto restore = resolution.set_display_resolution("42", 0, 0);
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error().to_string(), "restore CGDisplaySetDisplayMode failed: CGError -1");
    // The refused restore is kept for another try.
    screen->set_error.reset();
    EXPECT_EQ(resolution.set_display_resolution("42", 0, 0), (DisplaySize{1920, 1080}));

    // A refusal that carries its own context keeps all of it.
    screen->set_error = Error("BadMatch").context("RRSetCrtcConfig refused");
    // The successful restore above cleared the record; this refused request makes a new one, which
    // gives the next restore something to try.
    refused = resolution.set_display_resolution("42", 1280, 720);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "CGDisplaySetDisplayMode failed: RRSetCrtcConfig refused: BadMatch");
    restore = resolution.set_display_resolution("42", 0, 0);
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error().to_string(), "restore CGDisplaySetDisplayMode failed: RRSetCrtcConfig refused: BadMatch");
}

}  // namespace
}  // namespace ov::capture
