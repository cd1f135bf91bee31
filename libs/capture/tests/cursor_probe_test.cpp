/*
 * Tests how a cursor snapshot becomes what the viewer is told: a shape class for names in the
 * standard table, or the default class plus a PNG picture for other cursors. A scripted source
 * stands in for the platform, so a test sets the cursor or pointer and then reads it through the
 * probe or the position function. The hot-spot and position cases cover the numeric edges:
 * negative, oversized, infinite and NaN input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "ov/capture/cursor_probe.h"
#include "ov/capture/standard_cursors.h"

namespace ov::capture::cursor {
namespace {

using proto::CursorKind;
using platform::cursor::CursorSnapshot;
using platform::cursor::PointerLocation;

// A cursor source whose answers are plain fields. With after_a_look set, one call returns the
// present cursor and then switches to the next, which imitates a cursor changing between two
// looks.
class FakeSource final : public platform::cursor::CursorSource {
public:
    std::optional<CursorSnapshot> cursor;
    // What the cursor becomes right after the next look, if anything.
    std::optional<CursorSnapshot> after_a_look;
    std::optional<PointerLocation> pointer;
    std::optional<CursorSnapshot> current_cursor() override {
        // Copied before the switch, so the look that triggers the change still sees the old
        // cursor.
        auto seen = cursor;
        if (after_a_look) cursor = std::exchange(after_a_look, std::nullopt);
        return seen;
    }
    std::optional<PointerLocation> pointer_location() override { return pointer; }
};

// A 2x2 cursor: argb must hold width * height = 4 pixels, here ranging from opaque to fully
// transparent.
CursorSnapshot snapshot(std::string name, double hot_x = 1, double hot_y = 2) {
    return CursorSnapshot{.name = std::move(name), .width = 2, .height = 2, .hotspot_x = hot_x, .hotspot_y = hot_y,
                          .argb = {0xFFFFFFFF, 0xFF000000, 0x80808080, 0}};
}

// The lookup is exact and case-sensitive: "xterm" is found but "XTerm" is not, and the empty name
// has no class.
TEST(StandardCursors, NamesMapToShapeClasses) {
    const std::pair<const char*, std::optional<CursorKind>> cases[] = {
        {"left_ptr", CursorKind::Default},   {"xterm", CursorKind::Text},
        {"text", CursorKind::Text},          {"hand2", CursorKind::Pointer},
        {"pointer", CursorKind::Pointer},    {"crosshair", CursorKind::Crosshair},
        {"not-allowed", CursorKind::NotAllowed}, {"openhand", CursorKind::Move},
        {"grabbing", CursorKind::Move},      {"fleur", CursorKind::Move},
        {"sb_h_double_arrow", CursorKind::ResizeEW}, {"right_side", CursorKind::ResizeEW},
        {"sb_v_double_arrow", CursorKind::ResizeNS}, {"bottom_side", CursorKind::ResizeNS},
        {"top_right_corner", CursorKind::ResizeNESW}, {"nesw-resize", CursorKind::ResizeNESW},
        {"bottom_right_corner", CursorKind::ResizeNWSE}, {"nwse-resize", CursorKind::ResizeNWSE},
        // Outside the table: busy and help cursors travel as pictures.
        {"watch", std::nullopt},             {"question_arrow", std::nullopt},
        {"", std::nullopt},                  {"XTerm", std::nullopt},
        {"resize-n-s", std::nullopt},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(standard_cursor_kind(name), kind) << name;
}

TEST(CursorProbe, StandardCursorsReportTheirKindAndNoPicture) {
    auto source = std::make_shared<FakeSource>();
    auto probe = new_platform_cursor_probe(source);
    source->cursor = snapshot("xterm");
    EXPECT_EQ(probe->current(), CursorKind::Text);
    // A standard shape needs no picture, even though the snapshot does carry pixels.
    EXPECT_FALSE(probe->current_image());
    source->cursor = snapshot("left_ptr");
    EXPECT_EQ(probe->current(), CursorKind::Default);
    EXPECT_FALSE(probe->current_image());
}

// An application's cursor that gives way to a standard one while the probe
// looks: each reading is of one cursor, never the custom one's class without
// its picture (which would show the viewer a default arrow in between).
TEST(CursorProbe, AReadingIsOfOneCursor) {
    auto source = std::make_shared<FakeSource>();
    auto probe = new_platform_cursor_probe(source);
    source->cursor = snapshot("");
    source->after_a_look = snapshot("hand2");
    // If read() looked twice, the first look would give the unnamed cursor's default class and the
    // second hand2, which has no picture. The expected picture would then be missing.
    auto first = probe->read();
    EXPECT_EQ(first.kind, CursorKind::Default);
    EXPECT_TRUE(first.image);
    auto second = probe->read();
    EXPECT_EQ(second.kind, CursorKind::Pointer);
    EXPECT_FALSE(second.image);
}

TEST(CursorProbe, CustomCursorReadsAsDefaultWithAPicture) {
    auto source = std::make_shared<FakeSource>();
    auto probe = new_platform_cursor_probe(source);
    // An unnamed cursor, an application's own name and a theme name left out of the table are
    // treated alike.
    for (const char* name : {"", "my-app-brush", "watch"}) {
        source->cursor = snapshot(name, 1, 0);
        EXPECT_EQ(probe->current(), CursorKind::Default) << name;
        auto image = probe->current_image();
        ASSERT_TRUE(image) << name;
        ASSERT_GE(image->png.size(), 8u);
        // A PNG starts with an 8-byte signature whose first byte is 137.
        EXPECT_EQ(image->png[0], 137);
        EXPECT_EQ(image->hotspot_x, 1);
        EXPECT_EQ(image->hotspot_y, 0);
    }
}

TEST(CursorProbe, UnreadableOrEmptyCursorGivesDefaultAndNoPicture) {
    auto source = std::make_shared<FakeSource>();
    auto probe = new_platform_cursor_probe(source);
    // The source has no cursor yet, so this is the unreadable case.
    EXPECT_EQ(probe->current(), CursorKind::Default);
    EXPECT_FALSE(probe->current_image());
    // The name is outside the table, so a picture would be due; with no pixels to encode there is
    // none.
    source->cursor = CursorSnapshot{.name = "custom", .width = 0, .height = 0, .hotspot_x = 0, .hotspot_y = 0, .argb = {}};  // no pixels
    EXPECT_FALSE(probe->current_image());
}

// Fractions are cut off, not rounded (12.9 gives 12), and values are held within 0 to 65535. NaN
// becomes 0. Converting such out-of-range doubles directly to a 16-bit integer would be undefined.
TEST(CursorProbe, HotSpotCoordinatesAreBounded) {
    const std::pair<double, std::uint16_t> cases[] = {
        {0, 0},         {-3.5, 0},         {12.9, 12},
        {65535, 65535}, {70000.2, 65535},  {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 65535}, {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(hotspot_coordinate(in), out) << in;
}

// The position is the offset from the main display's origin divided by its size: x 2880 on a
// display that starts at 1920 and is 1920 wide gives (2880 - 1920) / 1920 = 0.5. A zero, negative
// or NaN size gives no position.
TEST(CursorPosition, IsRelativeToTheMainDisplay) {
    FakeSource source;
    // No pointer location has been set yet, so there is nothing to normalise.
    EXPECT_FALSE(cursor_position_normalised(source));

    struct Case {
        PointerLocation at;
        std::optional<NormalisedPosition> expected;
    };
    const Case cases[] = {
        {{.x = 0, .y = 0, .main_display = {0, 0, 1920, 1080}}, NormalisedPosition{0, 0}},
        {{.x = 1919, .y = 1079, .main_display = {0, 0, 1920, 1080}},
         NormalisedPosition{float(1919.0 / 1920), float(1079.0 / 1080)}},
        // A display to the left of the main one gives negative x.
        {{.x = -480, .y = 270, .main_display = {0, 0, 1920, 1080}}, NormalisedPosition{-0.25f, 0.25f}},
        // The main display need not start at the desktop's origin.
        {{.x = 2880, .y = 540, .main_display = {1920, 0, 1920, 1080}}, NormalisedPosition{0.5f, 0.5f}},
        {{.x = 10, .y = 10, .main_display = {0, 0, 0, 1080}}, std::nullopt},
        {{.x = 10, .y = 10, .main_display = {0, 0, 1920, -1}}, std::nullopt},
        {{.x = 10, .y = 10, .main_display = {0, 0, std::nan(""), 1080}}, std::nullopt},
    };
    for (const auto& c : cases) {
        source.pointer = c.at;
        EXPECT_EQ(cursor_position_normalised(source), c.expected) << c.at.x << "," << c.at.y;
    }
    // Values beyond float's range saturate instead of being undefined.
    source.pointer = PointerLocation{.x = 1e300, .y = 0, .main_display = {0, 0, 1e-300, 1}};
    // 1e300 / 1e-300 overflows even a double to infinity, and the result is still held to the
    // largest finite float.
    auto far = cursor_position_normalised(source);
    ASSERT_TRUE(far);
    EXPECT_EQ(far->x, std::numeric_limits<float>::max());
}

}  // namespace
}  // namespace ov::capture::cursor
