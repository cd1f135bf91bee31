// The fine detail's PSNR says how far a decoded picture's square is from
// what was painted, and only where the picture has the square's pixels.
#include "fine_detail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ov::line_bench {
namespace {

constexpr int kDetailScreenW = 1280, kDetailScreenH = 720;

// A screen-sized picture, black but for the square, each of its pixels
// drawn by `shade` from the painted level.
template <class Shade>
std::vector<std::uint8_t> picture_of(const DetailPlace& place, Shade shade) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kDetailScreenW) * kDetailScreenH * 3, 0);
    for (int y = 0; y < place.side; ++y)
        for (int x = 0; x < place.side; ++x) {
            const auto v = static_cast<std::uint8_t>(std::clamp(shade(detail_level(x, y, place)), 0, 255));
            auto* p = &rgb[(static_cast<std::size_t>(place.y + y) * kDetailScreenW + place.x + x) * 3];
            p[0] = p[1] = p[2] = v;
        }
    return rgb;
}

TEST(FineDetail, IsFineAndWideDetailLeftOfTheBusyRegion) {
    const DetailPlace place{};
    int lowest = 255, highest = 0, unlike_neighbours = 0, cells = 0;
    for (int y = 0; y < place.side; y += place.cell)
        for (int x = 0; x + place.cell < place.side; x += place.cell) {
            const int v = detail_level(x, y, place);
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
            // One cell's pixels alike.
            EXPECT_EQ(detail_level(x + place.cell - 1, y + place.cell - 1, place), v);
            unlike_neighbours += std::abs(v - detail_level(x + place.cell, y, place)) > 16;
            ++cells;
        }
    EXPECT_EQ(lowest, 32);
    EXPECT_EQ(highest, 224);
    EXPECT_GT(unlike_neighbours, cells * 3 / 4);
    // Macroblock-aligned, and clear of the busy region (from x = 300).
    EXPECT_EQ(place.x % 16, 0);
    EXPECT_EQ(place.y % 16, 0);
    EXPECT_LE(place.x + place.side, 300);
}

TEST(FineDetail, ThePsnrOfTheSquareIsItsLumasAgainstWhatWasPainted) {
    const DetailPlace place{};
    struct Case {
        const char* what;
        int error;  // added to every pixel
        double db;
    };
    for (const auto& c : {Case{"exact", 0, 99}, Case{"off by 1", 1, 48.13}, Case{"off by 8", 8, 30.07},
                          Case{"off by 32", -32, 18.03}}) {
        const auto rgb = picture_of(place, [&](int v) { return v + c.error; });
        const auto db =
            detail_psnr(rgb, kDetailScreenW, kDetailScreenH, kDetailScreenW, kDetailScreenH, place);
        ASSERT_TRUE(db) << c.what;
        EXPECT_NEAR(*db, c.db, 0.01) << c.what;
    }
    // Mush: the square's mean grey everywhere.
    const auto flat = picture_of(place, [](int) { return 128; });
    EXPECT_LT(*detail_psnr(flat, kDetailScreenW, kDetailScreenH, kDetailScreenW, kDetailScreenH, place), 16);
    // Colour counts by its luma.
    auto tinted = picture_of(place, [](int v) { return v; });
    for (std::size_t i = 0; i < tinted.size(); i += 3)
        tinted[i + 2] = static_cast<std::uint8_t>(tinted[i + 2] / 2);
    EXPECT_LT(*detail_psnr(tinted, kDetailScreenW, kDetailScreenH, kDetailScreenW, kDetailScreenH, place),
              40);
}

TEST(FineDetail, APictureWithoutTheSquaresOwnPixelsMeasuresNothing) {
    const DetailPlace place{};
    const auto rgb = picture_of(place, [](int v) { return v; });
    // Scaled.
    EXPECT_FALSE(detail_psnr(std::vector<std::uint8_t>(640 * 360 * 3), 640, 360, kDetailScreenW,
                             kDetailScreenH, place));
    // Short of bytes, or a square off the screen.
    EXPECT_FALSE(detail_psnr(std::span(rgb).first(1000), kDetailScreenW, kDetailScreenH, kDetailScreenW,
                             kDetailScreenH, place));
    EXPECT_FALSE(
        detail_psnr(rgb, kDetailScreenW, kDetailScreenH, kDetailScreenW, kDetailScreenH, {.x = 1200}));
}

}  // namespace
}  // namespace ov::line_bench
