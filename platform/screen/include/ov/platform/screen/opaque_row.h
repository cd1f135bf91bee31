// Making a row of BGRX pixels opaque BGRA: the fourth byte of every pixel set
// to 0xFF, eight bytes at a time, for the readers of PixelLayout::bgrx.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ov::platform::screen {

inline void make_row_opaque(std::uint8_t* row, std::size_t pixel_bytes) {
    std::size_t i = 0;
    for (; i + 8 <= pixel_bytes; i += 8) {  // two pixels at a time
        std::uint64_t two;
        std::memcpy(&two, row + i, 8);
        two |= 0xFF000000FF000000ull;  // little-endian: byte 3 of each pixel
        std::memcpy(row + i, &two, 8);
    }
    if (i < pixel_bytes) row[i + 3] = 0xFF;
}

}  // namespace ov::platform::screen
