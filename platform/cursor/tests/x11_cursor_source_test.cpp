/*
 * Runs the cursor source against a private X server. A second client, the scene, sets cursors,
 * moves the pointer and adds a monitor, and the tests compare what the source then reports. A last
 * test asks for a display that cannot be reached.
 */
#include <gtest/gtest.h>

#include "ov/platform/cursor/cursor_source.h"
#include "ov/testing/fixtures.h"
#include "x_cursor_scene.h"

namespace ov::platform::cursor {
namespace {

class X11CursorSourceTest : public ::testing::Test {
protected:
    // Declared first, so the server is running before the scene and the source use its display
    // name, and is stopped after both are gone.
    ov::testing::XvfbServer xvfb_{{.width = 320, .height = 200, .depth = 24}};
    testing::XCursorScene scene_{xvfb_.display()};
    std::shared_ptr<CursorSource> source_ = new_cursor_source(xvfb_.display());
};

TEST_F(X11CursorSourceTest, ReportsTheNameHotSpotAndPixelsOfTheShownCursor) {
    // Left half foreground (white), right half background (black).
    scene_.show(8, 4, 3, 2, "xterm", [](unsigned x, unsigned) { return x < 4; });
    auto shot = source_->current_cursor();
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->name, "xterm");
    EXPECT_EQ(shot->width, 8u);
    EXPECT_EQ(shot->height, 4u);
    EXPECT_EQ(shot->hotspot_x, 3.0);
    EXPECT_EQ(shot->hotspot_y, 2.0);
    // 8 * 4 pixels; stops the test before the indexing below if the count is wrong.
    ASSERT_EQ(shot->argb.size(), 32u);
    EXPECT_EQ(shot->argb[0], 0xFFFFFFFFu);
    // Index 7 is the last pixel of the top row, in the black half; its alpha is still 0xFF because
    // the mask covers the whole box.
    EXPECT_EQ(shot->argb[7], 0xFF000000u);

    // An unnamed cursor replaces it.
    scene_.show(5, 5, 0, 0, "", [](unsigned, unsigned) { return true; });
    shot = source_->current_cursor();
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->name, "");
    EXPECT_EQ(shot->width, 5u);
}

TEST_F(X11CursorSourceTest, PointerIsReportedWithTheMainDisplay) {
    scene_.warp(300, 150);
    auto at = source_->pointer_location();
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, 300);
    EXPECT_EQ(at->y, 150);
    EXPECT_EQ(at->main_display.x, 0);
    EXPECT_EQ(at->main_display.width, 320);
    EXPECT_EQ(at->main_display.height, 200);

    // A primary monitor on the right half becomes the main display.
    scene_.add_monitor("RIGHT", 160, 0, 160, 200, /*primary=*/true);
    // The same source is asked again, so it must notice a monitor layout that changed after its
    // first answer.
    at = source_->pointer_location();
    ASSERT_TRUE(at);
    EXPECT_EQ(at->main_display.x, 160);
    EXPECT_EQ(at->main_display.width, 160);
}

TEST(X11CursorSourceUnreachable, GivesNothingWithoutAServer) {
    // Creating the source succeeds even here; the failure shows only as empty reads.
    auto source = new_cursor_source(":4093");
    EXPECT_FALSE(source->current_cursor());
    EXPECT_FALSE(source->pointer_location());
    auto unnamed = new_cursor_source("");
    EXPECT_FALSE(unnamed->current_cursor());
}

}  // namespace
}  // namespace ov::platform::cursor
