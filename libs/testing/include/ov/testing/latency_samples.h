// What the change-to-frame latency measurements share: the colours they paint
// in turn, the check that a decoded pixel shows one, and the summary of their
// samples.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace ov::testing {

// How many colours change_colour() cycles through.
inline constexpr int kChangeColours = 6;

// Distinct neighbours, far apart in every channel.
inline std::uint32_t change_colour(int i) {
    static const std::uint32_t palette[kChangeColours] = {0xE02020, 0x20E020, 0x2020E0,
                                                          0xE0E020, 0x20E0E0, 0xE020E0};
    return palette[((i % kChangeColours) + kChangeColours) % kChangeColours];
}

// Whether {r, g, b} is within `tolerance` of 0xRRGGBB in every channel. The
// encoder's loss moves a flat patch by a few steps; the palette's colours lie
// 192 steps apart.
inline bool near_colour(const std::array<std::uint8_t, 3>& rgb, std::uint32_t colour, int tolerance = 40) {
    auto near = [tolerance](int a, std::uint32_t b) { return std::abs(a - static_cast<int>(b & 0xff)) <= tolerance; };
    return near(rgb[0], colour >> 16) && near(rgb[1], colour >> 8) && near(rgb[2], colour);
}

struct SampleSummary {
    std::size_t count = 0;
    double median = 0;
    double p95 = 0;
    double min = 0;
    double max = 0;
};

// Nearest-rank percentiles of `samples`; nothing for no samples.
inline std::optional<SampleSummary> summarise(std::vector<double> samples) {
    if (samples.empty()) return std::nullopt;
    std::sort(samples.begin(), samples.end());
    auto pct = [&](double p) {
        return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * (samples.size() - 1) + 0.5))];
    };
    return SampleSummary{samples.size(), pct(0.5), pct(0.95), samples.front(), samples.back()};
}

// Prints count, median, p95, min and max of `ms` on one line.
inline void summarise_ms(const char* what, std::vector<double> ms) {
    const auto s = summarise(std::move(ms));
    if (!s) {
        std::printf("%-28s no samples\n", what);
        return;
    }
    std::printf("%-28s n=%zu median=%.1f ms p95=%.1f ms min=%.1f ms max=%.1f ms\n", what, s->count, s->median,
                s->p95, s->min, s->max);
}

}  // namespace ov::testing
