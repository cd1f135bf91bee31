// What the change-to-frame latency benchmarks share: the colours they paint
// in turn and the one-line summary of their samples.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace ov::host_session::testing {

// Distinct neighbours, far apart in every channel.
inline std::uint32_t change_colour(int i) {
    static const std::uint32_t palette[] = {0xE02020, 0x20E020, 0x2020E0, 0xE0E020, 0x20E0E0, 0xE020E0};
    return palette[i % 6];
}

// Prints count, median, p95, min and max of `ms` on one line.
inline void summarise_ms(const char* what, std::vector<double> ms) {
    if (ms.empty()) {
        std::printf("%-28s no samples\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * (ms.size() - 1) + 0.5))]; };
    std::printf("%-28s n=%zu median=%.1f ms p95=%.1f ms min=%.1f ms max=%.1f ms\n", what, ms.size(), pct(0.5),
                pct(0.95), ms.front(), ms.back());
}

}  // namespace ov::host_session::testing
