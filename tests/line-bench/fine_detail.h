// The picture's quality as the viewer sees it: a square of fixed fine detail
// that the benchmark paints on its private display beside the busy region
// and the coded strip, and the PSNR of its luma in each decoded picture
// against what was painted.
//
// The detail is a grey mosaic of 4-pixel cells at random levels from 32 to
// 224, 256 pixels a side, macroblock-aligned, left of the busy region. It
// never changes, so the encoder spends on it what a key frame gives it and
// what later pictures refine of it, and its PSNR says how sharp the picture
// of a still part of the screen is at the rate the session has. Measured
// through the session's own encoder at 1280x720 with the busy region
// running, at 1, 2, 3, 4 and 5 Mbit/s: at the quality's own rate (the
// average's shape) the first key frame shows it at 30, 35, 38, 41 and 43 dB
// and the periodic key frames after it at 21, 22, 26, 30 and 35; at a rate
// the line holds the encoder to, the first key frame at 17, 22, 27 and 33
// (1 to 4 Mbit/s) and the pictures after it at 18, 21, 21 and 24. Below 20 dB
// it is a mush. One-pixel text, 2-pixel noise or coarser text turns to mush
// below 3 Mbit/s and says nothing between 1 and 3; low-contrast or per-pixel
// noise stays flat at 22 dB up to 5. Grey, so that the 4:2:0 chroma loses
// nothing of it and the figure is the luma's. A blurred start or a blurred
// key frame shows as a drop of ten dB or more.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace ov::line_bench {

struct DetailPlace {
    int x = 16;
    int y = 208;
    int side = 256;
    int cell = 4;
};

// The grey level painted at (x, y) of the square, each in [0, side).
std::uint8_t detail_level(int x, int y, const DetailPlace& place);

// The PSNR (dB) of the square's luma in a picture of `width` x `height`
// packed RGB that shows a screen of `screen_width` x `screen_height`, against
// what was painted; 99 for a picture that shows it exactly. Nothing when the
// picture is not at the screen's size (a scaled picture has no pixel of its
// own to compare) or does not hold the square.
std::optional<double> detail_psnr(std::span<const std::uint8_t> rgb, int width, int height, int screen_width,
                                  int screen_height, const DetailPlace& place);

}  // namespace ov::line_bench
