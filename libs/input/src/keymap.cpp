/*
 * Builds the typing map by asking the layout what each key gives under each modifier state and
 * keeping the answers that are one printable character.
 */
#include "ov/input/keymap.h"

#include <optional>

namespace ov::input {

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Exactly one scalar value from UTF-16 units, or nothing.
std::optional<char32_t> single_scalar(const std::u16string& units) {
    if (units.size() == 1 && (units[0] < 0xD800 || units[0] > 0xDFFF)) return units[0];
    // A surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (units.size() == 2 && units[0] >= 0xD800 && units[0] < 0xDC00 && units[1] >= 0xDC00 && units[1] <= 0xDFFF)
        return 0x10000 + ((static_cast<char32_t>(units[0]) - 0xD800) << 10) + (units[1] - 0xDC00);
    return std::nullopt;
}

}  // namespace

Keymap build_keymap(platform::input::KeyboardLayout* layout) {
    using namespace platform::input;
    Keymap map;
    // An empty map is usable: typing then sends every character as text.
    if (!layout) return map;
    static constexpr std::uint8_t kStates[] = {kModNone, kModShift, kModOption, kModShiftOption};
    for (std::uint16_t k = 0; k < 128; ++k) {
        for (std::uint8_t m : kStates) {
            auto units = layout->translate(k, m);
            if (!units || units->empty() || units->size() > 8) continue;
            auto c = single_scalar(*units);
            if (!c || is_control(*c)) continue;
            // try_emplace leaves an existing entry alone, so the loop order decides which stroke
            // wins.
            map.try_emplace(*c, KeyStroke{k, m});
        }
    }
    return map;
}

}  // namespace ov::input
