#include "frame_handler.h"

#include <cstring>

namespace ov::capture {

std::optional<Frame> copy_picture(const platform::screen::PixelView& picture, FramePool& pool) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(picture.stride, static_cast<std::size_t>(picture.height), &bytes)) return std::nullopt;
    const std::size_t available = picture.data == nullptr ? 0 : picture.size;
    if (bytes == 0 || bytes > available) return std::nullopt;
    // A row must hold its pixels, or readers indexing width * 4 run past it.
    if (picture.stride / 4 < picture.width) return std::nullopt;

    auto lease = pool.take(bytes);
    const bool opaque = picture.layout == platform::screen::PixelLayout::bgra;
    const std::size_t pixel_bytes = std::size_t{picture.width} * 4;
    for (std::uint32_t row = 0; row < picture.height; ++row) {
        const std::size_t at = std::size_t{row} * picture.stride;
        std::uint8_t* dst = lease.bytes + at;
        std::memcpy(dst, picture.data + at, picture.stride);
        if (opaque) continue;
        // The fourth byte is undefined in this layout; the row is still in
        // the cache, so making it opaque here costs little.
        std::size_t i = 0;
        for (; i + 8 <= pixel_bytes; i += 8) {  // two pixels at a time
            std::uint64_t two;
            std::memcpy(&two, dst + i, 8);
            two |= 0xFF000000FF000000ull;  // little-endian: byte 3 of each pixel
            std::memcpy(dst + i, &two, 8);
        }
        if (i < pixel_bytes) dst[i + 3] = 0xFF;
    }
    return Frame{std::move(lease.handle), bytes, picture.stride, picture.width, picture.height};
}

void FrameHandler::on_frame(const platform::screen::PixelView& picture) {
    // A full queue would drop the picture anyway: spare the copy.
    if (!sender_.has_room()) return;
    auto frame = copy_picture(picture, *pool_);
    if (!frame) return;
    sender_.try_send(std::move(*frame));
}

}  // namespace ov::capture
