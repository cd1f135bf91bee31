/*
 * Turns FFmpeg error codes into text and Error values, and checks a BGRA buffer's stride and
 * length before its raw pointer goes to a C library.
 */
#include "ffmpeg_support.h"

#include <climits>

extern "C" {
#include <libavutil/error.h>
}

namespace ov::codec {

std::string ffmpeg_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) return "ffmpeg error " + std::to_string(code);
    return text;
}

Error ffmpeg_error(int code) { return Error(ffmpeg_error_text(code)); }

Status check_bgra_source(std::span<const std::uint8_t> data, std::size_t stride, std::uint32_t width,
                         std::uint32_t height) {
    const std::uint64_t row = std::uint64_t{width} * 4;
    // The last row needs only its pixels, not its padding.
    const unsigned __int128 needed =
        height == 0 ? 0 : static_cast<unsigned __int128>(height - 1) * stride + row;
    // For 192x128 with stride 776, 127 * 776 + 768 = 99320 bytes are needed. A stride above
    // INT_MAX is refused because callers cast it to int.
    if (stride < row || stride > static_cast<std::size_t>(INT_MAX) || needed > data.size())
        return fail("picture of " + std::to_string(data.size()) + " bytes with stride " + std::to_string(stride) +
                    " is smaller than " + std::to_string(width) + "x" + std::to_string(height));
    return {};
}

}  // namespace ov::codec
