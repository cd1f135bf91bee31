// A cursor picture as a PNG file, for cursors the viewer cannot draw from a
// shape class alone.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ov/base/error.h"

namespace ov::platform::cursor {

// Straight (not premultiplied) 8-bit RGBA from one premultiplied 0xAARRGGBB
// pixel, as PNG stores it. A fully transparent pixel becomes 0, 0, 0, 0.
std::array<std::uint8_t, 4> unpremultiply(std::uint32_t premultiplied_argb);

// An RGBA PNG of width x height premultiplied ARGB pixels (rows top to
// bottom). Fails on an empty or inconsistent picture.
Result<std::vector<std::uint8_t>> encode_cursor_png(std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint32_t> premultiplied_argb);

}  // namespace ov::platform::cursor
