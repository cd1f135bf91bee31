// One captured picture: BGRA pixels, rows top to bottom. A frame is a handle:
// copying it shares the pixels, which nobody writes once the frame exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ov::capture {

struct Frame {
    std::shared_ptr<const std::uint8_t> pixels;  // `size` bytes
    std::size_t size = 0;                        // exactly stride * height
    std::size_t stride = 0;  // bytes per row as delivered; may exceed width * 4
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    std::span<const std::uint8_t> data() const { return {pixels.get(), size}; }

    // A frame owning a copy of `bytes` (pictures made outside a capture).
    static Frame copy_of(std::span<const std::uint8_t> bytes, std::size_t stride, std::uint32_t width,
                         std::uint32_t height) {
        auto owned = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
        const std::uint8_t* first = owned->data();
        return Frame{std::shared_ptr<const std::uint8_t>(std::move(owned), first), bytes.size(), stride, width, height};
    }

    // Same size and the same bytes.
    bool operator==(const Frame& other) const {
        const auto a = data(), b = other.data();
        return stride == other.stride && width == other.width && height == other.height && a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin());
    }
};

}  // namespace ov::capture
