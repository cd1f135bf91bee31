// The vocabulary of synthetic input: the events the injector creates and the
// poster delivers to the window system. The numbers are those of the Quartz
// event model (event types, button numbers, flag masks, virtual key codes),
// so the injector's logic is the same whatever backend posts the events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ov::platform::input {

enum class MouseEventType : std::uint32_t {
    left_mouse_down = 1,
    left_mouse_up = 2,
    right_mouse_down = 3,
    right_mouse_up = 4,
    mouse_moved = 5,
    left_mouse_dragged = 6,
    right_mouse_dragged = 7,
    other_mouse_down = 25,
    other_mouse_up = 26,
    other_mouse_dragged = 27,
};

// Modifier flag masks carried by keyboard events.
inline constexpr std::uint64_t kFlagMaskShift = 0x20000;
inline constexpr std::uint64_t kFlagMaskControl = 0x40000;
inline constexpr std::uint64_t kFlagMaskAlternate = 0x80000;
inline constexpr std::uint64_t kFlagMaskCommand = 0x100000;

// A pointer event at a position in global display coordinates (points).
struct MouseEvent {
    MouseEventType type = MouseEventType::mouse_moved;
    double x = 0;
    double y = 0;
    std::uint32_t button = 0;  // 0 left, 1 right, 2 middle
    bool operator==(const MouseEvent&) const = default;
};

// A wheel event in line units with two wheels: wheel 1 vertical, wheel 2
// horizontal, signs as the viewer sent them.
struct ScrollEvent {
    std::int32_t wheel1 = 0;
    std::int32_t wheel2 = 0;
    bool operator==(const ScrollEvent&) const = default;
};

// A key event for a virtual key code. `flags` absent: the event keeps the
// flags it was created with. `unicode` non-empty: the event types that text
// (key code 0) instead of the key's own character.
struct KeyEvent {
    std::uint16_t key_code = 0;
    bool down = true;
    std::optional<std::uint64_t> flags;
    std::u16string unicode;
    // True for the keys that type a character of a text through the layout.
    // The option flag then selects the layout's third level rather than a
    // shortcut modifier (the two differ on some window systems).
    bool typing = false;
    bool operator==(const KeyEvent&) const = default;
};

using SyntheticEvent = std::variant<MouseEvent, ScrollEvent, KeyEvent>;

// The fixed value that every synthetic event carries as its source user data;
// the local input block lets exactly the events carrying it pass.
inline constexpr std::uint32_t INJECTED_EVENT_MARKER = 0x4F56494E;  // "OVIN"

}  // namespace ov::platform::input
