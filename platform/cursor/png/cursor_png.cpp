/*
 * Turns premultiplied ARGB pixels into an RGBA PNG held in memory. The encoder checks the
 * picture's size, converts all pixels into one buffer and lets libpng write it through callbacks.
 * The callbacks share one PngWriteState, which collects the file's bytes and, when libpng fails,
 * carries the message past the jump back to the encoder.
 */
#include "ov/platform/cursor/cursor_png.h"

#include <png.h>

#include <cstring>
#include <string>

namespace ov::platform::cursor {

std::array<std::uint8_t, 4> unpremultiply(std::uint32_t argb) {
    const std::uint32_t a = argb >> 24;
    // Also keeps the division below from dividing by zero.
    if (a == 0) return {0, 0, 0, 0};
    // Half of alpha is added to round to nearest: 0x40 at alpha 0x80 gives (64 * 255 + 64) / 128 =
    // 128, so 0x80.
    auto channel = [a](std::uint32_t premultiplied) -> std::uint8_t {
        // Rounded division; a channel above its alpha (a malformed picture)
        // saturates instead of wrapping.
        const std::uint32_t straight = (premultiplied * 255 + a / 2) / a;
        // 0xFF at alpha 0x40 gives 1016, which is cut to 255.
        return static_cast<std::uint8_t>(straight > 255 ? 255 : straight);
    };
    return {channel((argb >> 16) & 0xFF), channel((argb >> 8) & 0xFF), channel(argb & 0xFF),
            static_cast<std::uint8_t>(a)};
}

namespace {

struct PngWriteState {
    std::vector<std::uint8_t> out;
    std::string error;
};

void on_write(png_structp png, png_bytep data, png_size_t length) {
    auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
    // libpng hands over the file in pieces, so each one is appended.
    state->out.insert(state->out.end(), data, data + length);
}

// Memory needs no flushing, but a null callback would make libpng use its default, which expects a
// FILE.
void on_flush(png_structp) {}

// libpng reports errors by longjmp; the message is kept for the error value.
[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngWriteState*>(png_get_error_ptr(png));
    state->error = message != nullptr ? message : "unknown libpng error";
    // libpng does not allow an error handler to return.
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

}  // namespace

Result<std::vector<std::uint8_t>> encode_cursor_png(std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint32_t> argb) {
    if (width == 0 || height == 0) return fail("cursor picture is empty");
    // The cast widens the product before multiplying, so on 64-bit systems large sizes cannot wrap
    // to a matching count.
    if (argb.size() != static_cast<std::size_t>(width) * height)
        return fail("cursor picture holds " + std::to_string(argb.size()) + " pixels, not " +
                    std::to_string(width) + "x" + std::to_string(height));

    std::vector<std::uint8_t> rgba(argb.size() * 4);
    for (std::size_t i = 0; i < argb.size(); ++i) {
        const auto px = unpremultiply(argb[i]);
        std::memcpy(rgba.data() + i * 4, px.data(), 4);
    }
    // libpng takes one pointer per row. In a picture 3 pixels wide, row 1 starts at byte 12. The
    // pointers refer into rgba, which must not be resized from here on.
    std::vector<png_bytep> rows(height);
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = rgba.data() + static_cast<std::size_t>(y) * width * 4;

    PngWriteState state;
    // The state is given here for on_error and again to png_set_write_fn for on_write.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
    if (png == nullptr) return fail("png_create_write_struct failed");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return fail("png_create_info_struct failed");
    }
    // Nothing with a destructor may be created between here and the calls
    // below: an error jumps back past them.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return fail("PNG encoding failed: " + state.error);
    }
    png_set_write_fn(png, &state, on_write, on_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::move(state.out);
}

}  // namespace ov::platform::cursor
