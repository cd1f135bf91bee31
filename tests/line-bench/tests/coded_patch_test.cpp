// The strip spells each change's number so that a decoded picture names it
// again, scaled and with a lossy encoder's small colour errors, and a strip
// caught half recoloured names nothing.
#include "coded_patch.h"

#include <gtest/gtest.h>

#include <vector>

#include "ov/testing/latency_samples.h"

namespace ov::line_bench {
namespace {

constexpr int kScreenW = 1280, kScreenH = 720;

// A grey picture of `w` x `h` showing the screen with the strip of
// `colours` at `place`, each channel off by `error`.
std::vector<std::uint8_t> picture_with(const std::array<std::uint32_t, kCodeCells>& colours, const PatchPlace& place,
                                       int w, int h, int error) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3, 0x80);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int sx = x * kScreenW / w, sy = y * kScreenH / h;
            if (sy < place.y || sy >= place.y + place.cell || sx < place.x || sx >= place.x + place.width()) continue;
            const std::uint32_t c = colours[(sx - place.x) / place.cell];
            auto* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((c >> 16) & 0xff) + error, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((c >> 8) & 0xff) - error, 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(c & 0xff) + error, 0, 255));
        }
    return rgb;
}

TEST(CodedPatch, APictureSpellsTheNumberOfTheChangeItShowsScaledAndWithTheEncodersErrors) {
    const PatchPlace place{.x = 40, .y = 40, .cell = 24};
    for (std::uint64_t index : {0ull, 1ull, 5ull, 6ull, 215ull, 1295ull, 1296ull, 1297ull, 987654ull}) {
        for (auto [w, h, error] : {std::tuple{1280, 720, 0}, std::tuple{1280, 720, 25}, std::tuple{640, 360, -25}}) {
            const auto rgb = picture_with(coded_colours(index), place, w, h, error);
            EXPECT_EQ(read_code(rgb, w, h, kScreenW, kScreenH, place), index % kCodes)
                << index << " in " << w << "x" << h << " off by " << error;
        }
    }
}

TEST(CodedPatch, AStripCaughtHalfRecolouredOrNotThereNamesNothing) {
    const PatchPlace place{};
    const auto colours = coded_colours(777);
    // Any one cell of another change colour: the check digit disagrees.
    for (int cell = 0; cell < kCodeCells; ++cell)
        for (int other = 0; other < testing::kChangeColours; ++other) {
            auto mixed = colours;
            if (mixed[cell] == testing::change_colour(other)) continue;
            mixed[cell] = testing::change_colour(other);
            EXPECT_FALSE(read_code(picture_with(mixed, place, 1280, 720, 0), 1280, 720, kScreenW, kScreenH, place))
                << "cell " << cell << " colour " << other;
        }
    auto grey = colours;
    grey[2] = 0x808080;
    EXPECT_FALSE(read_code(picture_with(grey, place, 1280, 720, 0), 1280, 720, kScreenW, kScreenH, place));
    // Too much error for a change colour.
    EXPECT_FALSE(read_code(picture_with(colours, place, 1280, 720, 60), 1280, 720, kScreenW, kScreenH, place));
    EXPECT_FALSE(read_code({}, 0, 0, kScreenW, kScreenH, place));
}

}  // namespace
}  // namespace ov::line_bench
