// The screen change the line benchmark measures from, as a strip of cells
// in the change colours that spells the change's number: unlike a single
// colour, which repeats every few changes, it names the change a picture
// shows even when the picture is seconds late.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace ov::line_bench {

// Four digits in base kChangeColours, then a check digit.
inline constexpr int kCodeDigits = 4;
inline constexpr int kCodeCells = kCodeDigits + 1;
inline constexpr std::uint32_t kCodes = 6 * 6 * 6 * 6;

// Where the strip lies on the screen: cells of `cell` pixels, left to right.
struct PatchPlace {
    int x = 40;
    int y = 40;
    int cell = 24;
    int width() const { return cell * kCodeCells; }
};

// The colours (0xRRGGBB) of the cells that spell change `index`; changes
// kCodes apart look alike.
std::array<std::uint32_t, kCodeCells> coded_colours(std::uint64_t index);

// The code (index modulo kCodes) that a picture of `width` x `height` packed
// RGB, showing a screen of `screen_width` x `screen_height`, spells at
// `place`; nothing when a cell shows no change colour or the check digit
// does not agree (a picture taken as the strip was being recoloured).
std::optional<std::uint32_t> read_code(std::span<const std::uint8_t> rgb, int width, int height, int screen_width,
                                       int screen_height, const PatchPlace& place);

}  // namespace ov::line_bench
