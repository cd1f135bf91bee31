/*
 * Defines a grey mosaic by formula and scores a picture's luma against it. The scoring calls the
 * same level function for each pixel, so painter and scorer need share no image, only the same
 * place.
 */
#include "fine_detail.h"

#include <cmath>

namespace ov::line_bench {

namespace {

constexpr double kExact = 99;

}  // namespace

std::uint8_t detail_level(int x, int y, const DetailPlace& place) {
    // A hash of the cell: the same square on every run and in every build.
    std::uint32_t h = static_cast<std::uint32_t>(x / place.cell) * 73856093u ^
                      static_cast<std::uint32_t>(y / place.cell) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<std::uint8_t>(32 + h % 193);
}

std::optional<double> detail_psnr(std::span<const std::uint8_t> rgb, int width, int height, int screen_width,
                                  int screen_height, const DetailPlace& place) {
    if (width != screen_width || height != screen_height) return std::nullopt;
    if (place.x < 0 || place.y < 0 || place.x + place.side > width || place.y + place.side > height)
        return std::nullopt;
    // The row pointers below are not checked again, so the buffer must hold the whole picture.
    if (rgb.size() < static_cast<std::size_t>(width) * height * 3) return std::nullopt;
    double squared = 0;
    for (int y = 0; y < place.side; ++y) {
        const auto* row = rgb.data() + (static_cast<std::size_t>(place.y + y) * width + place.x) * 3;
        for (int x = 0; x < place.side; ++x) {
            const auto* p = row + x * 3;
            // BT.601 luma, as the encoder's own conversion takes it.
            const double luma = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
            const double error = luma - detail_level(x, y, place);
            squared += error * error;
        }
    }
    const double mse = squared / (static_cast<double>(place.side) * place.side);
    // No error at all would divide by zero below. An error of 10 levels everywhere gives a mean
    // square of 100 and 10 * log10(650.25), about 28.1 dB.
    if (mse <= 0) return kExact;
    return std::min(kExact, 10 * std::log10(255.0 * 255.0 / mse));
}

}  // namespace ov::line_bench
