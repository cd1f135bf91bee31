/*
 * Turns viewer events into pointer, scroll and key events for the platform's poster. apply() picks
 * a handler by event type; the pointer handlers scale normalised coordinates to the main display
 * and remember the point, while the button and key handlers record what is down after posting it.
 * move() reads the button record to choose between a plain move and a drag, and release_held()
 * uses both records to let go of what is left. Typed text goes through the keymap instead and is
 * not recorded as held. None of this state is locked, so calls on one injector must not overlap.
 */
#include "ov/input/synthetic_input.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "ov/base/log.h"

namespace ov::input {

namespace {

const ov::log::Target kLog{"orvendal_input"};

using platform::input::KeyEvent;
using platform::input::MouseEvent;
using platform::input::MouseEventType;
using platform::input::ScrollEvent;

// A normalised coordinate: NaN counts as 0, everything else is clamped to 0..1.
double clamp_unit(float v) {
    // Comparisons with NaN are false, so std::clamp would pass it through and the pointer position
    // would become NaN.
    if (std::isnan(v)) return 0.0;
    return std::clamp(static_cast<double>(v), 0.0, 1.0);
}

// Whole lines, halves away from zero, saturating at the 32-bit range.
std::int32_t round_lines(float v) {
    if (std::isnan(v)) return 0;
    double r = std::round(static_cast<double>(v));
    // Casting an out-of-range double to int32 is undefined behaviour, so both limits are tested
    // before the cast; infinite deltas end here too.
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

// Decodes UTF-8 (already validated by the JSON reader); a malformed byte
// reads as U+FFFD so typing never stalls on it.
std::u32string decode_utf8(const std::string& s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // Only one byte is skipped, so decoding resumes at the very next one. A lead byte whose
        // sequence runs past the end of the string is replaced in the same way.
        if (len == 0 || i + len > s.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The mask strips the length bits from the lead byte. For C3 A9, 0x7F >> 2 is 0x1F, which
        // leaves 3; then (3 << 6) | 0x29 gives 0xE9.
        char32_t c = len == 1 ? b : b & (0x7F >> len);
        for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += len;
    }
    return out;
}

std::u16string to_utf16(char32_t c) {
    if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
    // Twenty bits remain, ten for each surrogate: U+10FFFF becomes 0xFFFFF, which splits into DBFF
    // and DFFF.
    c -= 0x10000;
    return {static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
}

}  // namespace

// The tables are indexed by the distance from the first key of a range, so letters, digits and F1
// to F12 must each stay contiguous and in order in proto::Key. Digit5, for example, is entry 5 and
// gives 23. KeyA gives 0, a valid code, so callers must test the optional and not the value.
std::optional<std::uint16_t> virtual_key_code(proto::Key key) {
    using K = proto::Key;
    static constexpr std::uint16_t kLetters[26] = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                                   45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
    static constexpr std::uint16_t kDigits[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    static constexpr std::uint16_t kFunction[12] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
    auto k = static_cast<int>(key);
    if (k >= static_cast<int>(K::KeyA) && k <= static_cast<int>(K::KeyZ)) return kLetters[k - static_cast<int>(K::KeyA)];
    if (k >= static_cast<int>(K::Digit0) && k <= static_cast<int>(K::Digit9)) return kDigits[k - static_cast<int>(K::Digit0)];
    if (k >= static_cast<int>(K::F1) && k <= static_cast<int>(K::F12)) return kFunction[k - static_cast<int>(K::F1)];
    switch (key) {
        case K::Space: return 49;
        case K::Enter: return 36;
        case K::Tab: return 48;
        case K::Backspace: return 51;
        case K::Escape: return 53;
        case K::Delete: return 117;
        case K::Insert: return 114;
        case K::ArrowUp: return 126;
        case K::ArrowDown: return 125;
        case K::ArrowLeft: return 123;
        case K::ArrowRight: return 124;
        case K::Home: return 115;
        case K::End: return 119;
        case K::PageUp: return 116;
        case K::PageDown: return 121;
        case K::Minus: return 27;
        case K::Equal: return 24;
        case K::BracketLeft: return 33;
        case K::BracketRight: return 30;
        case K::Semicolon: return 41;
        case K::Quote: return 39;
        case K::Backquote: return 50;
        case K::Backslash: return 42;
        case K::Slash: return 44;
        case K::Comma: return 43;
        case K::Period: return 47;
        default: return std::nullopt;  // modifiers, Caps Lock, Print Screen, Unknown
    }
}

std::unique_ptr<SyntheticInput> SyntheticInput::create(std::unique_ptr<platform::input::EventPoster> poster) {
    // These bounds go only into the log line below; position() asks for them again.
    auto bounds = poster->main_display_bounds();
    auto layout = poster->current_keyboard_layout();
    Keymap keymap = build_keymap(layout.get());
    kLog.info("MacInput initialised", "display_w", bounds.width, "display_h", bounds.height, "keymap_entries",
              keymap.size());
    return std::unique_ptr<SyntheticInput>(new SyntheticInput(std::move(poster), std::move(keymap)));
}

SyntheticInput::Point SyntheticInput::position(float x, float y) {
    // Asked for on each call rather than kept here. With an origin of 100 and a width of 1920, x =
    // 0.5 gives 100 + 960 = 1060.
    auto b = poster_->main_display_bounds();
    return {b.x + clamp_unit(x) * b.width, b.y + clamp_unit(y) * b.height};
}

SyntheticInput::Point SyntheticInput::at(float x, float y) {
    // Stored before the caller posts anything, so the remembered point moves on even if that post
    // fails.
    pointer_ = position(x, y);
    return pointer_;
}

Status SyntheticInput::post(const platform::input::SyntheticEvent& event, const char* what) {
    auto st = poster_->post(event);
    if (!st) return std::unexpected(std::move(st).error().context(what));
    return {};
}

Status SyntheticInput::move(const proto::InputEvent::MouseMove& e) {
    auto p = at(e.x, e.y);
    MouseEvent ev{MouseEventType::mouse_moved, p.x, p.y, 0};
    // An event has one type, so with several buttons held left wins over right, and right over
    // middle.
    if (left_held_) {
        ev.type = MouseEventType::left_mouse_dragged;
    } else if (right_held_) {
        ev.type = MouseEventType::right_mouse_dragged;
        ev.button = 1;
    } else if (middle_held_) {
        ev.type = MouseEventType::other_mouse_dragged;
        ev.button = 2;
    }
    return post(ev, "new_mouse_event (move)");
}

Status SyntheticInput::button(const proto::InputEvent::MouseButton& e) {
    MouseEventType down, up;
    std::uint32_t number;
    bool* held;
    switch (e.button) {
        case proto::MouseButton::Left:
            down = MouseEventType::left_mouse_down, up = MouseEventType::left_mouse_up, number = 0, held = &left_held_;
            break;
        case proto::MouseButton::Right:
            down = MouseEventType::right_mouse_down, up = MouseEventType::right_mouse_up, number = 1,
            held = &right_held_;
            break;
        case proto::MouseButton::Middle:
            down = MouseEventType::other_mouse_down, up = MouseEventType::other_mouse_up, number = 2,
            held = &middle_held_;
            break;
        default:
            // Returning before at() also leaves the remembered pointer position as it was.
            return {};  // back, forward and unknown post nothing
    }
    auto p = at(e.x, e.y);
    // The flag is updated after the post, so a release that fails leaves the button marked as held
    // and release_held() tries it again.
    OV_CHECK(post(MouseEvent{e.pressed ? down : up, p.x, p.y, number}, "new_mouse_event (button)"));
    *held = e.pressed;
    return {};
}

Status SyntheticInput::scroll(const proto::InputEvent::MouseScroll& e) {
    auto p = at(e.x, e.y);
    // The scroll event carries no position, so the pointer has to be moved first to the place that
    // should scroll.
    OV_CHECK(post(MouseEvent{MouseEventType::mouse_moved, p.x, p.y, 0}, "new_mouse_event (pre-scroll move)"));
    std::int32_t vertical = round_lines(e.dy);
    std::int32_t horizontal = round_lines(e.dx);
    // Deltas of 0.4 both round to zero: the pointer has moved, but no scroll event follows.
    if (vertical == 0 && horizontal == 0) return {};
    return post(ScrollEvent{vertical, horizontal}, "CGEventCreateScrollWheelEvent2 returned null");
}

Status SyntheticInput::key(const proto::InputEvent::Key& e) {
    auto code = virtual_key_code(e.key);
    if (!code) return {};
    KeyEvent ev{*code, e.pressed, std::nullopt, {}};
    // Modifier keys have no virtual key code and post nothing themselves, so these flags are how a
    // held modifier accompanies a key. With none held, flags stays empty rather than becoming
    // zero.
    if (e.mods.shift || e.mods.ctrl || e.mods.alt || e.mods.meta) {
        std::uint64_t flags = 0;
        if (e.mods.shift) flags |= platform::input::kFlagMaskShift;
        if (e.mods.ctrl) flags |= platform::input::kFlagMaskControl;
        if (e.mods.alt) flags |= platform::input::kFlagMaskAlternate;
        if (e.mods.meta) flags |= platform::input::kFlagMaskCommand;
        ev.flags = flags;
    }
    OV_CHECK(post(ev, "new_keyboard_event"));
    // Repeated presses of a key insert the same code, which the set keeps once, so a single
    // release clears it.
    if (e.pressed)
        keys_held_.insert(*code);
    else
        keys_held_.erase(*code);
    return {};
}

Status SyntheticInput::type_text(const std::string& text) {
    for (char32_t c : decode_utf8(text)) {
        if (auto it = keymap_.find(c); it != keymap_.end()) {
            KeyEvent ev{it->second.key_code, true, std::nullopt, {}};
            ev.typing = true;
            // The mask keeps two bits of the state and the shift moves them into the flag word:
            // 0x02 becomes 0x20000 and 0x08 becomes 0x80000. If neither is set, flags stays empty.
            if (auto m = it->second.modifier_state & 0x0A; m != 0) ev.flags = static_cast<std::uint64_t>(m) << 16;
            OV_CHECK(post(ev, "new_keyboard_event (key down)"));
            // The same event is reused for the release, so key code and flags match those of the
            // press.
            ev.down = false;
            OV_CHECK(post(ev, "new_keyboard_event (key up)"));
        } else {
            // No stroke in the keymap types this character, so the event carries it as UTF-16
            // text, two units above U+FFFF, with key code 0 as a filler.
            KeyEvent ev{0, true, std::nullopt, to_utf16(c)};
            OV_CHECK(post(ev, "new_keyboard_event (uni down)"));
            ev.down = false;
            OV_CHECK(post(ev, "new_keyboard_event (uni up)"));
        }
    }
    return {};
}

Status SyntheticInput::apply(proto::InputEvent event) {
    using E = proto::InputEvent;
    // The cast hands std::visit the variant itself. Each branch is chosen at compile time, so a
    // handler is instantiated only for its own event type, and the remaining types succeed without
    // posting.
    return std::visit(
        [this](auto& e) -> Status {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, E::MouseMove>) return move(e);
            else if constexpr (std::is_same_v<T, E::MouseButton>) return button(e);
            else if constexpr (std::is_same_v<T, E::MouseScroll>) return scroll(e);
            else if constexpr (std::is_same_v<T, E::Key>) return key(e);
            else if constexpr (std::is_same_v<T, E::TypeChar>) return type_text(e.text);
            else return Status{};  // clipboard, swap marker, host control, files: not input
        },
        static_cast<proto::input_event::Variant&>(event));
}

Status SyntheticInput::release_held() {
    Status outcome;
    // Every release is tried, whatever became of the one before.
    auto keep_first = [&outcome](Status st) {
        // A default Status is success, so this stores the first failure and later ones leave it
        // alone.
        if (!st && outcome) outcome = std::move(st);
    };
    // The exchange empties the set before anything is posted, so a second call does not repeat
    // these releases, even those that failed.
    for (std::uint16_t code : std::exchange(keys_held_, {}))
        keep_first(post(KeyEvent{code, false, std::nullopt, {}}, "new_keyboard_event (release)"));
    const struct {
        bool* held;
        MouseEventType up;
        std::uint32_t number;
    } buttons[] = {{&left_held_, MouseEventType::left_mouse_up, 0},
                   {&right_held_, MouseEventType::right_mouse_up, 1},
                   {&middle_held_, MouseEventType::other_mouse_up, 2}};
    for (const auto& b : buttons) {
        // Reads and clears the flag in one step. A flag can be set only after at() has run, so
        // pointer_ holds a real event position here.
        if (!std::exchange(*b.held, false)) continue;
        keep_first(post(MouseEvent{b.up, pointer_.x, pointer_.y, b.number}, "new_mouse_event (release)"));
    }
    return outcome;
}

Result<std::unique_ptr<InputSink>> new_platform_input(const std::string& display_name) {
    // create() uses the poster at once, so an error has to leave here before that call.
    OV_TRY(auto poster, platform::input::make_x11_event_poster(display_name));
    return std::unique_ptr<InputSink>(SyntheticInput::create(std::move(poster)));
}

}  // namespace ov::input
