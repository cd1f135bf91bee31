// Which H.264 encoder opens, and at which size: the backends are tried in
// order, each at the even size and then, when that differs, at the size
// rounded down to multiples of 16 (some hardware encoders want macroblock-
// aligned input).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "ov/base/error.h"

namespace ov::codec {

struct Backend {
    std::string_view name;  // FFmpeg encoder name
    bool hardware = false;  // also selects NV12 input instead of planar 4:2:0
};

inline constexpr std::array<Backend, 2> kBackends{{
    {"h264_videotoolbox", true},
    {"libx264", false},
}};

// Largest picture accepted (a capture scale from the viewer beyond it is
// refused like an encoder that does not open): each side at most 8192, and
// at most 8192 x 4320 pixels.
inline constexpr std::uint32_t kMaxSide = 8192;
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{8192} * 4320;

struct OpenedAt {
    std::size_t backend = 0;  // index into the table
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Tries `try_open(backend index, width, height)` as described above and
// returns the first success, or the last backend's last error.
Result<OpenedAt> open_first_backend(std::span<const Backend> table, std::uint32_t width, std::uint32_t height,
                                    const std::function<Status(std::size_t, std::uint32_t, std::uint32_t)>& try_open);

}  // namespace ov::codec
