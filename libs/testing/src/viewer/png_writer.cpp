/*
 * Writes a packed 8-bit RGB picture to a PNG file through libpng and reports bad dimensions, file
 * errors and libpng failures as a Status.
 */
#include <png.h>

#include <cstdio>
#include <memory>

#include "ov/testing/test_viewer.h"

namespace ov::testing {

Status write_png(const Picture& picture, const std::filesystem::path& path) {
    // The rows are read straight from the buffer, so its size must match exactly: a 2 by 2 picture
    // needs 12 bytes.
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.rgb.size() != static_cast<std::size_t>(picture.width) * picture.height * 3)
        return fail("write " + path.string() + ": picture has no pixels");
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return fail(Error::from_errno("open " + path.string(), errno));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        return fail("write " + path.string() + ": libpng out of memory");
    }
    // libpng reports errors by jumping back here, so this must be set before the calls below. The
    // file is closed by its unique_ptr.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return fail("write " + path.string() + ": libpng failed");
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < picture.height; ++y)
        png_write_row(png, picture.rgb.data() + static_cast<std::size_t>(y) * picture.width * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Pushes out buffered bytes so that a late write error, such as a full disk, is still
    // reported.
    if (std::fflush(file.get()) != 0) return fail(Error::from_errno("write " + path.string(), errno));
    return {};
}

}  // namespace ov::testing
