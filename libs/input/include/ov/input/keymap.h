// The character -> (virtual key, modifier state) map that typing uses, built
// once from the keyboard layout that is current when the injector starts.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "ov/platform/input/event_poster.h"

namespace ov::input {

struct KeyStroke {
    std::uint16_t key_code = 0;
    std::uint8_t modifier_state = 0;  // kModNone, kModShift, kModOption, kModShiftOption
    bool operator==(const KeyStroke&) const = default;
};

using Keymap = std::unordered_map<char32_t, KeyStroke>;

// Translates key codes 0..127 under the four modifier states (512 calls) and
// keeps, for each printable character, the first stroke that types it: the
// lowest key code, then none, shift, option, shift+option.
Keymap build_keymap(platform::input::KeyboardLayout* layout);

}  // namespace ov::input
