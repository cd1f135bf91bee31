// One captured picture: BGRA pixels, rows top to bottom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ov::capture {

struct Frame {
    std::vector<std::uint8_t> data;  // exactly stride * height bytes
    std::size_t stride = 0;          // bytes per row as delivered; may exceed width * 4
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const Frame&) const = default;
};

}  // namespace ov::capture
