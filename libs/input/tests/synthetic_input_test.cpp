/*
 * These tests feed InputEvents to SyntheticInput::apply() and compare what comes out at the other
 * end, the EventPoster. RecordingPoster stores the posted events in a vector owned by the test and
 * can refuse posts, while FakeLayout supplies a small fixed key table. The sink keeps state
 * between calls, namely the held buttons and keys and the pointer position, so the order of events
 * within a case matters and each case gets a new sink. The last test goes through the real
 * platform sink against a virtual X server.
 */
#include "ov/input/synthetic_input.h"

#include <gtest/gtest.h>

#include <map>

#include "ov/testing/fixtures.h"
#include "ov/testing/x11_window_reader.h"

namespace {

using namespace ov::platform::input;
using ov::proto::InputEvent;
using ov::proto::Key;
using ov::proto::KeyModifiers;
using ov::proto::MouseButton;

// A US-like layout: a/A on key 0, b/B on key 11, 1/! on key 18, "å" with
// option on key 0, and "a" also on the higher key 100 (lower code must win).
class FakeLayout final : public KeyboardLayout {
public:
    // A pair of key and modifiers that is not in the table gives nullopt, which stands for a key
    // that produces no text.
    std::optional<std::u16string> translate(std::uint16_t k, std::uint8_t m) override {
        // Key 1 with Shift also gives "1", in competition with plain key 18. This entry exists to
        // show that the lower key code wins even when it needs a modifier.
        static const std::map<std::pair<int, int>, std::u16string> kTable{
            {{0, kModNone}, u"a"},  {{0, kModShift}, u"A"},  {{0, kModOption}, u"å"}, {{0, kModShiftOption}, u"Å"},
            {{11, kModNone}, u"b"}, {{11, kModShift}, u"B"}, {{18, kModNone}, u"1"},  {{18, kModShift}, u"!"},
            {{100, kModNone}, u"a"}, {{36, kModNone}, u"\r"}, {{1, kModShift}, u"1"},
        };
        auto it = kTable.find({k, m});
        if (it == kTable.end()) return std::nullopt;
        return it->second;
    }
};

class RecordingPoster final : public EventPoster {
public:
    // The poster is moved into the sink, so the events go to a vector that the test can still
    // read, and that vector must outlive the sink. A negative fail_after never refuses; 0 refuses
    // the first post, and 3 lets three through and refuses the fourth.
    explicit RecordingPoster(std::vector<SyntheticEvent>& posted, int fail_after = -1)
        : posted_(posted), fail_after_(fail_after) {}
    // Width and height differ, so swapped axes would show up. A position of (0.125, 0.125) becomes
    // (125, 62.5) on this display, without rounding to whole pixels.
    DisplayBounds main_display_bounds() override { return {0, 0, 1000, 500}; }
    std::unique_ptr<KeyboardLayout> current_keyboard_layout() override { return std::make_unique<FakeLayout>(); }
    ov::Status post(const SyntheticEvent& e) override {
        // The check comes before the event is stored, so a refused event never appears in the
        // recording.
        if (refuse || (fail_after_ >= 0 && static_cast<int>(posted_.size()) >= fail_after_))
            return ov::fail("refused");
        posted_.push_back(e);
        return {};
    }

    bool refuse = false;  // refuse every post while set

private:
    std::vector<SyntheticEvent>& posted_;
    int fail_after_;
};

MouseEvent mouse(MouseEventType t, double x, double y, std::uint32_t b = 0) { return {t, x, y, b}; }
// Flags left at nullopt mean that the event carries no flags, which is not the same as a flags
// value of 0. Typing marks the events of characters found in the layout; those typed as text on
// key 0 leave it false.
KeyEvent key(std::uint16_t code, bool down, std::optional<std::uint64_t> flags = std::nullopt,
             std::u16string text = {}, bool typing = false) {
    KeyEvent e{code, down, flags, std::move(text)};
    e.typing = typing;
    return e;
}

struct Case {
    const char* name;
    std::vector<InputEvent> events;
    std::vector<SyntheticEvent> posted;
};

TEST(SyntheticInput, EventsBecomeTheExpectedSyntheticEvents) {
    using MT = MouseEventType;
    const KeyModifiers none{};
    // Whole vectors are compared, so a missing, extra or reordered event fails the case.
    // ScrollEvent holds the second scroll delta first: deltas (0.4, -0.5) give {-1, 0}, as -0.5
    // rounds away from zero and 0.4 rounds to 0. Deltas of (0.49, -0.49) both round to 0 and post
    // no scroll at all. The smallest 32-bit value is written as -2147483647 - 1 because 2147483648
    // does not fit an int literal.
    const std::vector<Case> cases = {
        {"positions clamp to the display edges",
         {InputEvent::MouseMove{-0.5f, 2.0f}, InputEvent::MouseMove{0.25f, 0.5f}},
         {mouse(MT::mouse_moved, 0, 500), mouse(MT::mouse_moved, 250, 250)}},
        {"a move while left is held drags; after release it moves",
         {InputEvent::MouseButton{MouseButton::Left, true, 0.125f, 0.125f}, InputEvent::MouseMove{0.25f, 0.25f},
          InputEvent::MouseButton{MouseButton::Left, false, 0.25f, 0.25f}, InputEvent::MouseMove{0.375f, 0.375f}},
         {mouse(MT::left_mouse_down, 125, 62.5), mouse(MT::left_mouse_dragged, 250, 125),
          mouse(MT::left_mouse_up, 250, 125), mouse(MT::mouse_moved, 375, 187.5)}},
        {"right and middle buttons drag with their numbers",
         {InputEvent::MouseButton{MouseButton::Right, true, 0, 0}, InputEvent::MouseMove{0, 0},
          InputEvent::MouseButton{MouseButton::Right, false, 0, 0},
          InputEvent::MouseButton{MouseButton::Middle, true, 0, 0}, InputEvent::MouseMove{0, 0}},
         {mouse(MT::right_mouse_down, 0, 0, 1), mouse(MT::right_mouse_dragged, 0, 0, 1),
          mouse(MT::right_mouse_up, 0, 0, 1), mouse(MT::other_mouse_down, 0, 0, 2),
          mouse(MT::other_mouse_dragged, 0, 0, 2)}},
        {"back, forward and unknown buttons post nothing and hold nothing",
         {InputEvent::MouseButton{MouseButton::Back, true, 0, 0},
          InputEvent::MouseButton{MouseButton::Forward, true, 0, 0},
          InputEvent::MouseButton{MouseButton::Unknown, true, 0, 0}, InputEvent::MouseMove{0, 0}},
         {mouse(MT::mouse_moved, 0, 0)}},
        {"scroll moves first, then rounds lines half away from zero",
         {InputEvent::MouseScroll{0.4f, -0.5f, 0.5f, 0.5f}},
         {mouse(MT::mouse_moved, 500, 250), ScrollEvent{-1, 0}}},
        {"small scrolls post only the move, even while a button is held",
         {InputEvent::MouseButton{MouseButton::Left, true, 0, 0}, InputEvent::MouseScroll{0.49f, -0.49f, 0, 0}},
         {mouse(MT::left_mouse_down, 0, 0), mouse(MT::mouse_moved, 0, 0)}},
        {"huge scrolls saturate",
         {InputEvent::MouseScroll{-1e30f, 1e30f, 0, 0}},
         {mouse(MT::mouse_moved, 0, 0), ScrollEvent{2147483647, -2147483647 - 1}}},
        {"modifier keys, Caps Lock, Print Screen and Unknown post nothing",
         {InputEvent::Key{Key::ShiftLeft, true, none, false}, InputEvent::Key{Key::CapsLock, true, none, false},
          InputEvent::Key{Key::PrintScreen, true, none, false}, InputEvent::Key{Key::Unknown, true, none, false}},
         {}},
        {"keys carry exactly the flags of their modifiers, or none at all",
         {InputEvent::Key{Key::KeyA, true, KeyModifiers{true, false, false, false}, false},
          InputEvent::Key{Key::KeyA, false, none, false},
          InputEvent::Key{Key::F5, true, KeyModifiers{false, true, true, true}, true}},
         {key(0, true, 0x20000), key(0, false), key(96, true, 0x40000 | 0x80000 | 0x100000)}},
        {"typing uses the layout: lowest key, fewest modifiers",
         {InputEvent::TypeChar{"aA1!å"}},
         {key(0, true, {}, {}, true), key(0, false, {}, {}, true), key(0, true, 0x20000, {}, true),
          key(0, false, 0x20000, {}, true), key(1, true, 0x20000, {}, true), key(1, false, 0x20000, {}, true),
          key(18, true, 0x20000, {}, true), key(18, false, 0x20000, {}, true), key(0, true, 0x80000, {}, true),
          key(0, false, 0x80000, {}, true)}},
        {"characters no key produces are typed as text on key 0",
         {InputEvent::TypeChar{"€😀"}},
         {key(0, true, {}, u"€"), key(0, false, {}, u"€"), key(0, true, {}, u"😀"), key(0, false, {}, u"😀")}},
        {"an empty text and the non-input events post nothing",
         {InputEvent::TypeChar{""}, InputEvent::ClipboardText{"x"}, InputEvent::SwapMarker{},
          InputEvent::SetClipboardFiles{{"/tmp/x"}}, InputEvent::Unknown{}},
         {}},
    };
    for (const auto& c : cases) {
        // A new vector and sink per case keep a button left held in one case from turning the
        // moves of the next into drags. The vector comes first because the poster inside the sink
        // refers to it.
        std::vector<SyntheticEvent> posted;
        auto sink = ov::input::SyntheticInput::create(std::make_unique<RecordingPoster>(posted));
        for (const auto& e : c.events) ASSERT_TRUE(sink->apply(e)) << c.name;
        EXPECT_EQ(posted, c.posted) << c.name;
    }
}

// What the end of a session posts: the release of what is still down, at
// the pointer's last position, and nothing for what was let go already.
TEST(SyntheticInput, ReleaseHeldLetsGoOfWhatIsStillDown) {
    using MT = MouseEventType;
    const KeyModifiers none{};
    const KeyModifiers ctrl{false, true, false, false};
    // The expected lists hold only what release_held() posts. F5 goes down twice, the second time
    // as a repeat, yet is released once, and Enter is up already. In the button case the scroll is
    // the last event to move the pointer, so both buttons go up at (0.25, 0.75), which is (250,
    // 375), and not where the earlier move went.
    const std::vector<Case> cases = {
        {"nothing pressed: nothing posted", {InputEvent::MouseMove{0.5f, 0.5f}}, {}},
        {"a pressed key goes up, without the modifiers it went down with",
         {InputEvent::Key{Key::KeyA, true, ctrl, false}, InputEvent::Key{Key::F5, true, none, false},
          InputEvent::Key{Key::F5, true, none, true}, InputEvent::Key{Key::Enter, true, none, false},
          InputEvent::Key{Key::Enter, false, none, false}},
         {key(0, false), key(96, false)}},
        {"keys that post nothing hold nothing; typed text is up already",
         {InputEvent::Key{Key::ShiftLeft, true, none, false}, InputEvent::TypeChar{"ab"}},
         {}},
        {"held buttons go up where the pointer last was",
         {InputEvent::MouseButton{MouseButton::Left, true, 0.1f, 0.2f},
          InputEvent::MouseButton{MouseButton::Middle, true, 0.1f, 0.2f}, InputEvent::MouseMove{0.5f, 0.5f},
          InputEvent::MouseScroll{0, 1, 0.25f, 0.75f}},
         {mouse(MT::left_mouse_up, 250, 375), mouse(MT::other_mouse_up, 250, 375, 2)}},
        {"a button released already stays up",
         {InputEvent::MouseButton{MouseButton::Right, true, 0, 0},
          InputEvent::MouseButton{MouseButton::Right, false, 0, 0}},
         {}},
    };
    for (const auto& c : cases) {
        std::vector<SyntheticEvent> posted;
        auto sink = ov::input::SyntheticInput::create(std::make_unique<RecordingPoster>(posted));
        for (const auto& e : c.events) ASSERT_TRUE(sink->apply(e)) << c.name;
        // Drops what the case's own events posted, so that the comparison sees the release alone.
        posted.clear();
        ASSERT_TRUE(sink->release_held()) << c.name;
        EXPECT_EQ(posted, c.posted) << c.name;
        posted.clear();
        // The first release must also clear the held state. Otherwise this second call would post
        // the same releases again.
        ASSERT_TRUE(sink->release_held()) << c.name;
        EXPECT_EQ(posted, std::vector<SyntheticEvent>{}) << c.name << ": released once";
    }
}

TEST(SyntheticInput, KeymapKeepsTheFirstStrokeAndDropsControls) {
    FakeLayout layout;
    auto map = ov::input::build_keymap(&layout);
    // Key 100 gives "a" as well, but the stroke found first, on key 0, stays in the map.
    EXPECT_EQ(map.at(U'a'), (ov::input::KeyStroke{0, kModNone}));
    EXPECT_EQ(map.at(U'1'), (ov::input::KeyStroke{1, kModShift})) << "lower key code wins over fewer modifiers";
    EXPECT_EQ(map.at(U'Å'), (ov::input::KeyStroke{0, kModShiftOption}));
    // Key 36 produces a carriage return in the layout, but control characters are left out of the
    // map.
    EXPECT_FALSE(map.contains(U'\r'));
    // A null layout is accepted and yields an empty map.
    EXPECT_TRUE(ov::input::build_keymap(nullptr).empty());
}

TEST(SyntheticInput, FailuresNameTheStepAndKeepState) {
    std::vector<SyntheticEvent> posted;
    // With a fail_after of 0 even the first post is refused. The expected error joins the name of
    // the step to the poster's own "refused".
    auto sink = ov::input::SyntheticInput::create(std::make_unique<RecordingPoster>(posted, 0));
    auto r = sink->apply(InputEvent::MouseButton{MouseButton::Left, true, 0, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "new_mouse_event (button): refused");

    // A press or release that was not posted leaves the held flag as it was.
    std::vector<SyntheticEvent> moves;
    auto poster = std::make_unique<RecordingPoster>(moves);
    // Taken before the move, because the unique_ptr is empty afterwards. The sink then owns the
    // poster, so this pointer is good only as long as the sink lives.
    RecordingPoster* gate = poster.get();
    auto held = ov::input::SyntheticInput::create(std::move(poster));
    gate->refuse = true;
    ASSERT_FALSE(held->apply(InputEvent::MouseButton{MouseButton::Left, true, 0, 0}));
    gate->refuse = false;
    // The refused press must not count as held, so this move has to come out as mouse_moved and
    // not as left_mouse_dragged.
    ASSERT_TRUE(held->apply(InputEvent::MouseMove{0, 0}));
    ASSERT_TRUE(held->apply(InputEvent::MouseButton{MouseButton::Right, true, 0, 0}));
    gate->refuse = true;
    ASSERT_FALSE(held->apply(InputEvent::MouseButton{MouseButton::Right, false, 0, 0}));
    gate->refuse = false;
    // The refused release leaves the right button held, so this move is still a drag with button
    // number 1.
    ASSERT_TRUE(held->apply(InputEvent::MouseMove{0, 0}));
    EXPECT_EQ(moves, (std::vector<SyntheticEvent>{mouse(MouseEventType::mouse_moved, 0, 0),
                                                  mouse(MouseEventType::right_mouse_down, 0, 0, 1),
                                                  mouse(MouseEventType::right_mouse_dragged, 0, 0, 1)}));

    // A text stops at the failing character; earlier ones stay typed.
    std::vector<SyntheticEvent> typed;
    // Each character takes a key down and a key up. With three posts allowed, "a" goes down and up
    // and "b" goes down; the release of "b" is the fourth post and is refused, so the error names
    // the key up step and "€" is never reached.
    auto typing = ov::input::SyntheticInput::create(std::make_unique<RecordingPoster>(typed, 3));
    auto t = typing->apply(InputEvent::TypeChar{"ab€"});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(), "new_keyboard_event (key up): refused");
    EXPECT_EQ(typed.size(), 3u);
}

TEST(SyntheticInputX11, TypedTextArrivesInAWindow) {
    // The display size sets the numbers at the end of the test: (0.5, 0.25) of 640 by 480 is the
    // pixel (320, 120).
    ov::testing::XvfbServer xvfb({.width = 640, .height = 480});
    ov::testing::X11WindowReader reader(xvfb.display());
    auto sink = ov::input::new_platform_input(xvfb.display());
    ASSERT_TRUE(sink) << sink.error().to_string();
    ASSERT_TRUE((*sink)->apply(InputEvent::TypeChar{"aA1é€"}));
    std::string text;
    // Five reads for the five characters of the text, which take eight bytes in UTF-8, so the
    // number of reads must not be derived from the string's size.
    for (int i = 0; i < 5; ++i) text += reader.typed();
    EXPECT_EQ(text, "aA1é€");

    ASSERT_TRUE((*sink)->apply(InputEvent::MouseButton{MouseButton::Right, true, 0.5f, 0.25f}));
    auto press = reader.next_button_press();
    // Stops the test here if no press arrived, since the lines below dereference the result.
    ASSERT_TRUE(press);
    // X11 numbers its buttons 1 left, 2 middle and 3 right, whereas the recorded events above use
    // 1 for the right button and 2 for the middle one.
    EXPECT_EQ(press->button, 3u);
    EXPECT_EQ(press->x_root, 320);
    EXPECT_EQ(press->y_root, 120);
}

}  // namespace
