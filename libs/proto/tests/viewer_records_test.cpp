/*
 * Pins the exact JSON text of the monitor list, cursor kinds and images, encoder info, host lock
 * state and clipboard file list. Values are paired with the text they must produce, and for
 * monitor lists and cursor kinds bad input is paired with the full error message, position
 * included. The tests share no state and run in any order. Spelling, member order and spacing are
 * all compared, so renaming or reordering a member in the output breaks a test here.
 */
#include "ov/proto/viewer_records.h"

#include <gtest/gtest.h>

#include "message_test_support.h"
#include "ov/proto/cursor.h"
#include "ov/proto/monitor_list.h"

namespace ov::proto {
namespace {

using test_support::expect_wire_form;
using test_support::read_error;
using test_support::ReadCase;
using test_support::rewritten;

// An empty list still writes its "monitors" key, and a monitor without modes still writes an empty
// array, so neither member vanishes from the output.
TEST(MonitorListWireForm, ListsWithAndWithoutModes) {
    expect_wire_form(MonitorList{}, R"({"monitors":[]})");
    expect_wire_form(
        MonitorList{{
            {"1", "Display 1", 2560, 1440, true, true, {{2560, 1440}, {1920, 1080}}},
            {"2", "Display 2", 1920, 1080, false, false, {}},
        }},
        R"({"monitors":[{"id":"1","name":"Display 1","width":2560,"height":1440,"is_primary":true,"is_selected":true,)"
        R"("available_modes":[{"width":2560,"height":1440},{"width":1920,"height":1080}]},)"
        R"({"id":"2","name":"Display 2","width":1920,"height":1080,"is_primary":false,"is_selected":false,"available_modes":[]}]})");
}

// Each text is read and written out again, so the expected text shows what reading kept. The
// second case gives the members in reverse and gets them back in the fixed order, without "scale"
// and "v". The third holds the largest u32, 4294967295, and shows that an unknown member inside a
// mode is dropped too.
TEST(MonitorListRead, DefaultsAndIgnoredMembers) {
    const ReadCase cases[] = {
        // Absent modes read as none and are written back as [].
        {R"({"monitors":[{"id":"1","name":"D","width":1,"height":2,"is_primary":true,"is_selected":false}]})",
         R"({"monitors":[{"id":"1","name":"D","width":1,"height":2,"is_primary":true,"is_selected":false,"available_modes":[]}]})"},
        {R"({"monitors":[{"scale":2,"is_selected":false,"is_primary":false,"height":0,"width":0,"name":"","id":"9"}],"v":1})",
         R"({"monitors":[{"id":"9","name":"","width":0,"height":0,"is_primary":false,"is_selected":false,"available_modes":[]}]})"},
        {R"({"monitors":[{"id":"1","name":"D","width":4294967295,"height":2,"is_primary":true,"is_selected":false,"available_modes":[{"refresh":60,"height":2,"width":4}]}]})",
         R"({"monitors":[{"id":"1","name":"D","width":4294967295,"height":2,"is_primary":true,"is_selected":false,"available_modes":[{"width":4,"height":2}]}]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewritten<MonitorList>(c.json), c.expected) << c.json;
}

TEST(MonitorListRead, MalformedListsFailWithPositionedText) {
    // The column tells where reading stopped. A missing field is known only at the closing brace
    // of the object that lacks it: column 84 for the monitor without an id, but column 123, the
    // inner brace, for the mode without a height. A bad number is reported at its last character,
    // so -1 gives column 44 and 1.5 gives 45. Leaving out "available_modes" is allowed, yet an
    // explicit null is an error.
    const ReadCase cases[] = {
        {R"({})", "missing field `monitors` at line 1 column 2"},
        {R"({"monitors":[{"name":"D","width":1,"height":2,"is_primary":true,"is_selected":false}]})",
         "missing field `id` at line 1 column 84"},
        {R"({"monitors":[{"id":"1","name":"D","width":-1,"height":2,"is_primary":true,"is_selected":false}]})",
         "invalid value: integer `-1`, expected u32 at line 1 column 44"},
        {R"({"monitors":[{"id":"1","name":"D","width":1.5,"height":2,"is_primary":true,"is_selected":false}]})",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 45"},
        {R"({"monitors":[{"id":"1","id":"2","name":"D","width":1,"height":2,"is_primary":true,"is_selected":false}]})",
         "duplicate field `id` at line 1 column 28"},
        {R"({"monitors":[{"id":"1","name":"D","width":1,"height":2,"is_primary":true,"is_selected":false,"available_modes":null}]})",
         "invalid type: null, expected a sequence at line 1 column 115"},
        {R"({"monitors":[{"id":"1","name":"D","width":1,"height":2,"is_primary":true,"is_selected":false,"available_modes":[{"width":1}]}]})",
         "missing field `height` at line 1 column 123"},
        {R"({"monitors":{}})", "invalid type: map, expected a sequence at line 1 column 14"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<MonitorList>(c.json), c.expected) << c.json;
}

TEST(CursorKindForms, NameAndPayloadIndexOfEveryKind) {
    // Row order matters: a row's position is the payload index expected of its kind.
    const std::pair<CursorKind, const char*> kinds[] = {
        {CursorKind::Default, "default"},
        {CursorKind::Pointer, "pointer"},
        {CursorKind::Text, "text"},
        {CursorKind::Wait, "wait"},
        {CursorKind::Crosshair, "crosshair"},
        {CursorKind::Move, "move"},
        {CursorKind::NotAllowed, "not_allowed"},
        {CursorKind::Help, "help"},
        {CursorKind::ResizeNS, "resize_n_s"},
        {CursorKind::ResizeEW, "resize_e_w"},
        {CursorKind::ResizeNESW, "resize_n_e_s_w"},
        {CursorKind::ResizeNWSE, "resize_n_w_s_e"},
        {CursorKind::Progress, "progress"},
        {CursorKind::Hidden, "hidden"},
    };
    // Stops the build when the table and the kind count disagree, so a kind that raises the count
    // needs a row here.
    static_assert(std::size(kinds) == kCursorKindCount);
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const auto [kind, name] = kinds[i];
        expect_wire_form(kind, std::string("\"") + name + "\"");
        EXPECT_EQ(cursor_kind_index(kind), i);
        EXPECT_EQ(cursor_kind_from_index(static_cast<std::uint8_t>(i)), kind);
    }
    // Both ends are spelt out as numbers, so reordering the enum and the table together would
    // still fail here.
    EXPECT_EQ(cursor_kind_index(CursorKind::Hidden), 13);
    EXPECT_EQ(cursor_kind_index(CursorKind::Default), 0);
    // 14 is the first index past Hidden, and 255 is the largest a byte can hold; both give nothing
    // instead of an unnamed kind.
    EXPECT_EQ(cursor_kind_from_index(14), std::nullopt);
    EXPECT_EQ(cursor_kind_from_index(255), std::nullopt);
}

TEST(CursorKindForms, OnlyExactNamesRead) {
    const std::string expected_names =
        "expected one of `default`, `pointer`, `text`, `wait`, `crosshair`, `move`, `not_allowed`, `help`, "
        "`resize_n_s`, `resize_e_w`, `resize_n_e_s_w`, `resize_n_w_s_e`, `progress`, `hidden`";
    // Matching is case-sensitive, and the column is that of the closing quote: six letters and two
    // quotes make 8.
    EXPECT_EQ(read_error<CursorKind>(R"("Hidden")"),
              "unknown variant `Hidden`, " + expected_names + " at line 1 column 8");
    EXPECT_EQ(read_error<CursorKind>(R"("resize-n-s")"),
              "unknown variant `resize-n-s`, " + expected_names + " at line 1 column 12");
    // 13 is Hidden's payload index, but the JSON form takes names only, so the number is refused.
    EXPECT_EQ(read_error<CursorKind>("13"),
              "invalid type: integer `13`, expected string or map at line 1 column 2");
}

TEST(ViewerRecordsWireForm, PayloadsAsTheViewerReadsThem) {
    // Image bytes are written as an array of numbers, here including both extremes, 0 and 255. The
    // hotspot reaches 65535, the largest 16-bit value.
    expect_wire_form(CursorImage{{137, 80, 78, 71, 0, 255}, 65535, 0},
                     R"({"png":[137,80,78,71,0,255],"hotspot_x":65535,"hotspot_y":0})");
    expect_wire_form(CursorImage{}, R"({"png":[],"hotspot_x":0,"hotspot_y":0})");
    expect_wire_form(EncoderInfo{"h264_videotoolbox", true},
                     R"({"backend":"h264_videotoolbox","hardware":true})");
    expect_wire_form(EncoderInfo{"libx264", false}, R"({"backend":"libx264","hardware":false})");
    expect_wire_form(HostLockState{true}, R"({"locked":true})");
    // The file list is a bare array, unlike the monitor list, which sits inside an object.
    expect_wire_form(ClipboardFileList{}, "[]");
    expect_wire_form(ClipboardFileList{{"a b.txt", "/Users/me/a b.txt", 3}},
                     R"([{"name":"a b.txt","path":"/Users/me/a b.txt","size":3}])");
    // The second size is 2^64 - 1. A writer that went through a double would round it to
    // 18446744073709551616, so this holds sizes to full 64-bit integers.
    expect_wire_form(
        ClipboardFileList{{"a", "/a", 0}, {"b", "/b", 18446744073709551615u}},
        R"([{"name":"a","path":"/a","size":0},{"name":"b","path":"/b","size":18446744073709551615}])");
}

}  // namespace
}  // namespace ov::proto
