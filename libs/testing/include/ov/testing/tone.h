// How loud one frequency is in decoded audio, for tests that play a tone on
// the host and listen for it at the viewer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>

namespace ov::testing {

// The amplitude of the sine at `hz` in the left channel of interleaved
// stereo at 48 kHz (Goertzel over the whole span): about 0.5 for a sine of
// peak 0.5, near zero for a frequency that is not there.
inline double tone_amplitude(std::span<const float> stereo, double hz) {
    const std::size_t n = stereo.size() / 2;
    if (n == 0) return 0;
    const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / 48000.0);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s0 = stereo[2 * i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

}  // namespace ov::testing
