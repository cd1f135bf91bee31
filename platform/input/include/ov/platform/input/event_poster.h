// The seam between the injector and the window system: create and post
// synthetic events, read the main display's bounds, and translate a virtual
// key under a modifier state through the current keyboard layout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ov/base/error.h"
#include "ov/platform/input/synthetic_event.h"

namespace ov::platform::input {

struct DisplayBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// Modifier-key states of the layout translation: none, shift, option, both.
inline constexpr std::uint8_t kModNone = 0x00;
inline constexpr std::uint8_t kModShift = 0x02;
inline constexpr std::uint8_t kModOption = 0x08;
inline constexpr std::uint8_t kModShiftOption = 0x0A;

class KeyboardLayout {
public:
    virtual ~KeyboardLayout() = default;
    // The UTF-16 text that key `key_code` (a virtual key code, 0..127) types
    // under `modifier_state`, dead keys off; nothing when it types nothing.
    virtual std::optional<std::u16string> translate(std::uint16_t key_code, std::uint8_t modifier_state) = 0;
};

class EventPoster {
public:
    virtual ~EventPoster() = default;
    // Bounds of the main display, read anew on every call.
    virtual DisplayBounds main_display_bounds() = 0;
    // The keyboard layout current now; null when there is none.
    virtual std::unique_ptr<KeyboardLayout> current_keyboard_layout() = 0;
    // Posts one event, marked with INJECTED_EVENT_MARKER, into the system's
    // input stream. Returns once the event is delivered to the window system.
    virtual Status post(const SyntheticEvent& event) = 0;
};

// The X11 backend: XTest on the named display (e.g. ":0").
Result<std::unique_ptr<EventPoster>> make_x11_event_poster(const std::string& display_name);

}  // namespace ov::platform::input
