/*
 * Checks the monitor list built from the fake backend, and which failures end the whole call. A
 * failed mode read leaves a display listed without modes, while a failed display read gives an
 * error and no list.
 */
#include <gtest/gtest.h>

#include "fake_screen.h"
#include "ov/capture/monitors.h"

namespace ov::capture {
namespace {

using platform::screen::DisplayDesc;
using testing::FakeScreen;

TEST(EnumerateMonitors, NamesByPositionAndListsDistinctModes) {
    auto screen = std::make_shared<FakeScreen>();
    screen->display_list = {DisplayDesc{.id = 69733378, .width = 1920, .height = 1080, .primary = true},
                            DisplayDesc{.id = 5, .x = 1920, .width = 1280, .height = 720}};
    // The repeated 1440 x 900 and the 0 x 0 entry drop out, so three of the five remain, smallest
    // area first.
    screen->mode_lists[69733378] = {{1, 1920, 1080}, {2, 1440, 900}, {3, 1440, 900}, {4, 2048, 1280}, {5, 0, 0}};
    // Display 5 has no mode list of its own (the fake answers an empty one).
    auto list = enumerate_monitors(screen->services());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    const auto& first = (*list)[0];
    EXPECT_EQ(first.id, "69733378");
    // The number is the place in the list, not the display id.
    EXPECT_EQ(first.name, "Display 1");
    EXPECT_TRUE(first.is_primary);
    // Being primary does not make a display selected.
    EXPECT_FALSE(first.is_selected);
    EXPECT_EQ(first.available_modes,
              (std::vector<proto::DisplayMode>{{1440, 900}, {1920, 1080}, {2048, 1280}}));
    const auto& second = (*list)[1];
    EXPECT_EQ(second.name, "Display 2");
    EXPECT_EQ(second.width, 1280u);
    EXPECT_FALSE(second.is_primary);
    EXPECT_FALSE(second.is_selected);
    EXPECT_TRUE(second.available_modes.empty());
}

TEST(EnumerateMonitors, UnreadableModesGiveAnEmptyListAndUnreadableDisplaysAnError) {
    auto screen = std::make_shared<FakeScreen>();
    screen->display_list = {DisplayDesc{.id = 1, .width = 640, .height = 480}};
    screen->modes_error = Error("no output");
    auto list = enumerate_monitors(screen->services());
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->front().available_modes.empty());

    // Set on top of modes_error, which alone did not fail the call; the error now returned carries
    // the display read's cause.
    screen->displays_error = Error("connection lost");
    auto failed = enumerate_monitors(screen->services());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "SCShareableContent::get failed: connection lost");
}

}  // namespace
}  // namespace ov::capture
