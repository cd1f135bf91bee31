/*
 * Pins the JSON form of InputEvent in both directions. Two tests build events in C++ and hand
 * them, with their exact text, to expect_wire_form. Two more start from text: one compares what is
 * written on after a read, the other the complete error message with its column. The last test
 * covers infinities and NaN, which a float can hold but JSON cannot, so they leave as null and
 * has_non_finite must report them first. The reading tests compare whole strings, so a change in
 * member order, number format or error wording fails here.
 */
#include "ov/proto/input_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "message_test_support.h"

namespace ov::proto {
namespace {

using test_support::expect_wire_form;
using test_support::read_error;
using test_support::ReadCase;
using test_support::rewritten;

// json is the complete text expected for event: kind first, then the members in their written
// order, with no spaces.
struct WireCase {
    InputEvent event;
    const char* json;
};

TEST(InputEventWireForm, EveryVariantWritesKindFirstAndReadsBack) {
    const WireCase cases[] = {
        {InputEvent::MouseMove{0.25f, 0.5f}, R"({"kind":"MouseMove","x":0.25,"y":0.5})"},
        {InputEvent::MouseButton{MouseButton::Left, true, 0.5f, 0.25f},
         R"({"kind":"MouseButton","button":"left","pressed":true,"x":0.5,"y":0.25})"},
        {InputEvent::MouseButton{MouseButton::Forward, false, 0.1f, 0.9f},
         R"({"kind":"MouseButton","button":"forward","pressed":false,"x":0.1,"y":0.9})"},
        {InputEvent::MouseScroll{-3.0f, 1.5f, 0.75f, 0.125f},
         R"({"kind":"MouseScroll","dx":-3.0,"dy":1.5,"x":0.75,"y":0.125})"},
        {InputEvent::Key{Key::KeyA, false, {true, false, false, false}, false},
         R"({"kind":"Key","key":"KeyA","pressed":false,"mods":{"shift":true,"ctrl":false,"alt":false,"meta":false},"repeat":false})"},
        {InputEvent::Key{Key::PrintScreen, true, {false, true, true, true}, true},
         R"({"kind":"Key","key":"PrintScreen","pressed":true,"mods":{"shift":false,"ctrl":true,"alt":true,"meta":true},"repeat":true})"},
        {InputEvent::ClipboardText{"a\"b\\c\n\t\x01/\xc3\xa9"},
         R"({"kind":"ClipboardText","text":"a\"b\\c\n\t\u0001/)"
         "\xc3\xa9"
         R"("})"},
        {InputEvent::TypeChar{"hi"}, R"({"kind":"TypeChar","text":"hi"})"},
        {InputEvent::SwapMarker{}, R"({"kind":"SwapMarker"})"},
        {InputEvent::HostControl{HostControlCmd::SetPaused{true}},
         R"({"kind":"HostControl","cmd":{"kind":"set_paused","paused":true}})"},
        {InputEvent::FileOp{FileOpRequest{7, FileOp::StartUpload{3, "/", 10, 0, std::nullopt}}},
         R"({"kind":"FileOp","req":{"request_id":7,"op":{"kind":"StartUpload","transfer_id":3,"dest_path":"/","total_size":10,"mtime_unix_seconds":0,"resume_from_offset":null}}})"},
        {InputEvent::SetClipboardFiles{{"/a", "/b c"}},
         R"({"kind":"SetClipboardFiles","paths":["/a","/b c"]})"},
        {InputEvent::SetClipboardFiles{}, R"({"kind":"SetClipboardFiles","paths":[]})"},
        {InputEvent::ClipboardImage{{'A', 'B', 'C'}}, R"({"kind":"ClipboardImage","png":"QUJD"})"},
        {InputEvent::Unknown{}, R"({"kind":"Unknown"})"},
    };
    // A new variant needs its own row above; the loop has no count to compare against.
    for (const auto& c : cases) expect_wire_form(c.event, c.json);
}

// Names are tied to enumerators by position, so one name missing or swapped in the list would
// shift the ones after it. The samples are spread over the enumeration to catch such a shift.
TEST(InputEventWireForm, KeyAndButtonNamesMapInDeclarationOrder) {
    // A sample and its neighbours share a fate: if a name were dropped between F1 and F12, F1
    // would still match but F12 and what follows it would not.
    const std::pair<Key, const char*> keys[] = {
        {Key::KeyZ, "KeyZ"},
        {Key::Digit0, "Digit0"},
        {Key::Digit9, "Digit9"},
        {Key::Space, "Space"},
        {Key::Insert, "Insert"},
        {Key::ShiftLeft, "ShiftLeft"},
        {Key::CapsLock, "CapsLock"},
        {Key::F1, "F1"},
        {Key::F12, "F12"},
        {Key::Minus, "Minus"},
        {Key::Backquote, "Backquote"},
        {Key::Period, "Period"},
        {Key::Unknown, "Unknown"},
    };
    for (const auto& [key, name] : keys) {
        // The empty braces value-initialise the modifiers, which is why the expected text has four
        // false entries.
        InputEvent event = InputEvent::Key{key, true, {}, false};
        const std::string json =
            std::string(R"({"kind":"Key","key":")") + name +
            R"(","pressed":true,"mods":{"shift":false,"ctrl":false,"alt":false,"meta":false},"repeat":false})";
        expect_wire_form(event, json);
    }
    // These two checks hold the enumeration and its name list together at compile time. Unknown is
    // the last value, and counting from 0 to 84 gives 85 names. A key added without a name moves
    // Unknown to 85 and breaks the first check; a name added without a key makes 86 names and
    // breaks the second. Adding both means raising both numbers.
    static_assert(static_cast<int>(Key::Unknown) == 84);
    static_assert(json_schema(type_tag<Key>{}).names.size() == 85);

    // Button names are lower case on the wire, unlike key names, which match their enumerators
    // letter for letter.
    const std::pair<MouseButton, const char*> buttons[] = {
        {MouseButton::Left, "left"}, {MouseButton::Right, "right"},     {MouseButton::Middle, "middle"},
        {MouseButton::Back, "back"}, {MouseButton::Forward, "forward"}, {MouseButton::Unknown, "unknown"},
    };
    for (const auto& [button, name] : buttons) {
        // The zero coordinates are floats once stored, so they are written as 0.0 and not as 0.
        InputEvent event = InputEvent::MouseButton{button, true, 0, 0};
        expect_wire_form(event, std::string(R"({"kind":"MouseButton","button":")") + name +
                                    R"(","pressed":true,"x":0.0,"y":0.0})");
    }
}

// What the agent receives when the daemon writes on an event it has read.
TEST(InputEventRead, ForeignShapesAreWrittenOnInTheirOwnForm) {
    // Each row holds the text that arrives and the text that leaves after one read and one write.
    // Names match by exact case, so mousemove and keya fall to the catch-all just as Teleport and
    // F13 do. An unknown kind loses its other members, whereas an unknown key or button changes
    // that one value and keeps the rest of the event. The extra modifier fn is dropped in the same
    // way as an extra member at the top. The largest f32 is about 3.4e38, which is why 1e39
    // overflows.
    const ReadCase cases[] = {
        // Unknown kinds, keys and buttons go on under the catch-all names.
        {R"({"kind":"Teleport"})", R"({"kind":"Unknown"})"},
        {R"({"kind":"Teleport","x":1,"to":[1,2]})", R"({"kind":"Unknown"})"},
        {R"({"kind":"mousemove","x":1,"y":1})", R"({"kind":"Unknown"})"},
        {R"({"kind":"Key","key":"F13","pressed":true,"mods":{"shift":false,"ctrl":false,"alt":false,"meta":false},"repeat":false})",
         R"({"kind":"Key","key":"Unknown","pressed":true,"mods":{"shift":false,"ctrl":false,"alt":false,"meta":false},"repeat":false})"},
        {R"({"kind":"Key","key":"keya","pressed":true,"mods":{"shift":false,"ctrl":false,"alt":false,"meta":false,"fn":true},"repeat":false})",
         R"({"kind":"Key","key":"Unknown","pressed":true,"mods":{"shift":false,"ctrl":false,"alt":false,"meta":false},"repeat":false})"},
        {R"({"kind":"MouseButton","button":"side","pressed":true,"x":0.5,"y":0.5})",
         R"({"kind":"MouseButton","button":"unknown","pressed":true,"x":0.5,"y":0.5})"},
        // Member order and extra members do not matter.
        {R"({"y":0.5,"kind":"MouseMove","z":7,"x":0.25})", R"({"kind":"MouseMove","x":0.25,"y":0.5})"},
        {R"({"kind":"SwapMarker","extra":[1,{"a":null}]})", R"({"kind":"SwapMarker"})"},
        {R"( {"kind":"SwapMarker"} )", R"({"kind":"SwapMarker"})"},
        // Integers are numbers like any other; a value beyond f32 is infinite
        // and goes on as null.
        {R"({"kind":"MouseMove","x":1,"y":1.0})", R"({"kind":"MouseMove","x":1.0,"y":1.0})"},
        {R"({"kind":"MouseMove","x":1e39,"y":-1e39})", R"({"kind":"MouseMove","x":null,"y":null})"},
        // An unknown command kind inside a command reads.
        {R"({"kind":"HostControl","cmd":{"kind":"teleport"}})",
         R"({"kind":"HostControl","cmd":{"kind":"unknown"}})"},
    };
    // The incoming text is streamed as the failure message, since the loop would otherwise not
    // tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(rewritten<InputEvent>(c.json), c.expected) << c.json;
}

TEST(InputEventRead, MalformedEventsFailWithPositionedText) {
    // Columns count from 1 and follow a pattern. A missing field is reported at the closing brace
    // of the object that lacks it: 89 for meta inside mods, but 103 for repeat in the event. A
    // repeated key is reported at the colon after it, a wrong value at its last character.
    // Catch-alls cover unknown names, not wrong types, so a numeric key or button fails. The op
    // inside FileOp has no catch-all, so Teleport is an error there although it reads as an event
    // kind. QQ lacks the == that base64 needs to fill a group of four.
    const ReadCase cases[] = {
        {R"({})", "missing field `kind` at line 1 column 2"},
        {R"({"x":1})", "missing field `kind` at line 1 column 7"},
        {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
        {R"({"kind":"SwapMarker","kind":"SwapMarker"})", "duplicate field `kind` at line 1 column 28"},
        {R"({"x":0,"kind":"MouseMove","kind":"Key"})", "duplicate field `kind` at line 1 column 33"},
        {R"("MouseMove")",
         "invalid type: string \"MouseMove\", expected internally tagged enum InputEvent at line 1 column "
         "11"},
        {R"(null)", "invalid type: null, expected internally tagged enum InputEvent at line 1 column 4"},
        {R"(["MouseMove",0.5,0.5])",
         "invalid type: sequence, expected internally tagged enum InputEvent at line 1 column 21"},
        {R"({"kind":"MouseButton"})", "missing field `button` at line 1 column 22"},
        {R"({"kind":"MouseMove","x":0.5})", "missing field `y` at line 1 column 28"},
        {R"({"kind":"MouseMove","x":0.5,"x":0.5,"y":0})", "duplicate field `x` at line 1 column 32"},
        {R"({"kind":"MouseMove","x":"0.5","y":0})",
         "invalid type: string \"0.5\", expected f32 at line 1 column 29"},
        {R"({"kind":"MouseMove","x":null,"y":0})", "invalid type: null, expected f32 at line 1 column 28"},
        {R"({"kind":"MouseButton","button":"left","pressed":1,"x":0,"y":0})",
         "invalid type: integer `1`, expected a boolean at line 1 column 49"},
        {R"({"kind":"MouseButton","button":0,"pressed":true,"x":0,"y":0})",
         "invalid type: integer `0`, expected string or map at line 1 column 32"},
        {R"({"kind":"Key","key":65,"pressed":true,"mods":{"shift":false,"ctrl":false,"alt":false,"meta":false},"repeat":false})",
         "invalid type: integer `65`, expected string or map at line 1 column 22"},
        {R"({"kind":"Key","key":"KeyA","pressed":true,"mods":{"shift":false,"ctrl":false,"alt":false,"meta":false}})",
         "missing field `repeat` at line 1 column 103"},
        {R"({"kind":"Key","key":"KeyA","pressed":true,"mods":{"shift":false,"ctrl":false,"alt":false},"repeat":false})",
         "missing field `meta` at line 1 column 89"},
        {R"({"kind":"Key","key":"KeyA","pressed":true,"mods":{"shift":0,"ctrl":false,"alt":false,"meta":false},"repeat":false})",
         "invalid type: integer `0`, expected a boolean at line 1 column 59"},
        {R"({"kind":"TypeChar","text":7})",
         "invalid type: integer `7`, expected a string at line 1 column 27"},
        {R"({"kind":"SetClipboardFiles","paths":"/a"})",
         "invalid type: string \"/a\", expected a sequence at line 1 column 40"},
        {R"({"kind":"HostControl","cmd":"reboot"})",
         "invalid type: string \"reboot\", expected internally tagged enum HostControlCmd at line 1 column "
         "36"},
        {R"({"kind":"FileOp","req":{"request_id":1,"op":{"kind":"Teleport"}}})",
         "unknown variant `Teleport`, expected one of `ListDir`, `GetHomeDir`, `MakeDir`, `StartUpload`, "
         "`FinalizeUpload`, `StartDownload`, `CancelTransfer`, `CreateClipboardPasteDir`, "
         "`ListDirRecursive`, "
         "`Delete`, `Copy` at line 1 column 62"},
        {R"({"kind":"ClipboardImage","png":"QQ"})", "Invalid padding at line 1 column 35"},
        {R"({"kind":"SwapMarker"} x)", "trailing characters at line 1 column 23"},
        {R"({"kind":"SwapMarker",})", "trailing comma at line 1 column 22"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<InputEvent>(c.json), c.expected) << c.json;
}

TEST(InputEventNonFinite, IsToldSoTheRouterCanDropTheEvent) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // One bad coordinate is enough, whichever member holds it and whether it is NaN or an infinity
    // of either sign. Events that carry no floats, such as a key or a swap marker, report false.
    const std::pair<InputEvent, bool> cases[] = {
        {InputEvent::MouseMove{0.5f, 0.5f}, false},
        {InputEvent::MouseMove{inf, 0.5f}, true},
        {InputEvent::MouseMove{0.5f, nan}, true},
        {InputEvent::MouseButton{MouseButton::Left, true, 0, -inf}, true},
        {InputEvent::MouseScroll{nan, 0, 0, 0}, true},
        {InputEvent::MouseScroll{0, -1, 1, 1}, false},
        {InputEvent::Key{}, false},
        {InputEvent::HostControl{HostControlCmd::SetQuality{Quality::High}}, false},
        {InputEvent::SwapMarker{}, false},
    };
    for (const auto& [event, expected] : cases) EXPECT_EQ(has_non_finite(event), expected) << to_json(event);

    // A viewer's 1e39 reads as infinity; written on it becomes a null that the
    // next reader refuses.
    auto read = from_json<InputEvent>(R"({"kind":"MouseMove","x":1e39,"y":0})");
    // Stops the test if the read failed, because the lines below dereference the result.
    ASSERT_TRUE(read);
    EXPECT_TRUE(std::isinf(std::get<InputEvent::MouseMove>(*read).x));
    EXPECT_TRUE(has_non_finite(*read));
    // The text in between has x as null, which fails as a null where an f32 is expected. An event
    // with such a value therefore survives one hop but not two.
    EXPECT_FALSE(from_json<InputEvent>(to_json(*read)));
}

}  // namespace
}  // namespace ov::proto
