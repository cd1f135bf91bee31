#include "frame_handler.h"

#include <cstring>

#include "ov/platform/screen/opaque_row.h"

namespace ov::capture {

namespace {

// The bytes a frame of the picture covers, or nullopt when it is unusable.
std::optional<std::size_t> frame_bytes(const platform::screen::PixelView& picture) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(picture.stride, static_cast<std::size_t>(picture.height), &bytes)) return std::nullopt;
    const std::size_t available = picture.data == nullptr ? 0 : picture.size;
    if (bytes == 0 || bytes > available) return std::nullopt;
    // A row must hold its pixels, or readers indexing width * 4 run past it.
    if (picture.stride / 4 < picture.width) return std::nullopt;
    return bytes;
}

// Lent opaque pixels travel as they are: the frame holds the backend's buffer
// instead of a copy.
bool kept_by_reference(const platform::screen::PixelView& picture) {
    return picture.owner && picture.layout == platform::screen::PixelLayout::bgra;
}

}  // namespace

std::optional<Frame> keep_picture(const platform::screen::PixelView& picture, FramePool& pool) {
    if (kept_by_reference(picture)) {
        const auto bytes = frame_bytes(picture);
        if (!bytes) return std::nullopt;
        return Frame{std::shared_ptr<const std::uint8_t>(picture.owner, picture.data), *bytes, picture.stride,
                     picture.width, picture.height};
    }
    return copy_picture(picture, pool);
}

std::optional<Frame> copy_picture(const platform::screen::PixelView& picture, FramePool& pool) {
    const auto usable = frame_bytes(picture);
    if (!usable) return std::nullopt;
    const std::size_t bytes = *usable;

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
        platform::screen::make_row_opaque(dst, pixel_bytes);
    }
    return Frame{std::move(lease.handle), bytes, picture.stride, picture.width, picture.height};
}

void FrameHandler::on_frame(const platform::screen::PixelView& picture) {
    // Nobody will read it: spare the copy.
    if (!sender_.receiver_alive()) return;
    auto frame = keep_picture(picture, *pool_);
    if (!frame) return;
    sender_.send(std::move(*frame), kept_by_reference(picture));
}

}  // namespace ov::capture
