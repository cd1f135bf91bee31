/*
 * Tests the conversion of single pixels against fixed values, then encodes a small picture and
 * decodes it again with libpng's simplified reader, and last checks that bad sizes are refused.
 */
#include <gtest/gtest.h>

#include <png.h>

#include "ov/platform/cursor/cursor_png.h"

namespace ov::platform::cursor {
namespace {

// Returns the pixels as RGBA bytes and the size through w and h.
std::vector<std::uint8_t> decode_rgba(const std::vector<std::uint8_t>& file, std::uint32_t& w, std::uint32_t& h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_NE(png_image_begin_read_from_memory(&image, file.data(), file.size()), 0);
    // Set between the two read calls: the first fills in the file's own format, and the second
    // converts to the one asked for here.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
    EXPECT_NE(png_image_finish_read(&image, nullptr, out.data(), 0, nullptr), 0);
    w = image.width;
    h = image.height;
    return out;
}

TEST(CursorPng, UnpremultipliesEachChannel) {
    struct Case {
        std::uint32_t argb;
        std::array<std::uint8_t, 4> rgba;
    };
    // In the last row alpha is 3, so the channels 1, 2 and 3 become 256 / 3 = 85, 511 / 3 = 170
    // and 766 / 3 = 255.
    const Case cases[] = {
        {0xFF102030, {0x10, 0x20, 0x30, 0xFF}},  // opaque: unchanged
        {0x80404040, {0x80, 0x80, 0x80, 0x80}},  // half alpha doubles the channels
        {0x00FFFFFF, {0, 0, 0, 0}},              // transparent: nothing left of the colour
        {0x40FF0000, {0xFF, 0, 0, 0x40}},        // channel above its alpha saturates
        {0x03010203, {0x55, 0xAA, 0xFF, 0x03}},  // small alpha, rounded
    };
    for (const auto& c : cases) EXPECT_EQ(unpremultiply(c.argb), c.rgba) << std::hex << c.argb;
}

TEST(CursorPng, RoundTripsThroughAPngReader) {
    // Mixes opaque, half transparent and empty pixels. 0x80008000 has green equal to its alpha, so
    // it comes back as full green, 0xFF, with alpha 0x80.
    const std::vector<std::uint32_t> argb = {0xFFFF0000, 0x80008000, 0x00000000, 0xFF0000FF, 0xFFFFFFFF, 0x40404040};
    auto png = encode_cursor_png(3, 2, argb);
    ASSERT_TRUE(png) << png.error().to_string();
    // Keeps the index reads below within the file.
    ASSERT_GE(png->size(), 8u);
    EXPECT_EQ((*png)[0], 137);
    EXPECT_EQ((*png)[1], 'P');
    std::uint32_t w = 0, h = 0;
    const auto rgba = decode_rgba(*png, w, h);
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 2u);
    const std::vector<std::uint8_t> expected = {0xFF, 0, 0, 0xFF, 0, 0xFF, 0, 0x80, 0, 0, 0, 0,
                                                0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x40};
    EXPECT_EQ(rgba, expected);
}

TEST(CursorPng, RefusesInconsistentPictures) {
    // Zero times 4 matches the empty span, so only the check for an empty picture can refuse this
    // one.
    EXPECT_FALSE(encode_cursor_png(0, 4, {}));
    const std::vector<std::uint32_t> three(3, 0xFF000000);
    // Three pixels cannot fill 2x2.
    EXPECT_FALSE(encode_cursor_png(2, 2, three));
}

}  // namespace
}  // namespace ov::platform::cursor
