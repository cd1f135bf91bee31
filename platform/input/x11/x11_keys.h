// Virtual key codes (by physical position on the ANSI keyboard) to X keycodes
// of the evdev keymap that X servers on Linux use (Linux key code + 8).
#pragma once

#include <cstdint>

namespace ov::platform::input::x11 {

// 0 when the virtual key has no X key here.
std::uint8_t x_keycode_for_virtual_key(std::uint16_t virtual_key);

}  // namespace ov::platform::input::x11
