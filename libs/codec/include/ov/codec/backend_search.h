// Which H.264 encoder opens, and at which size: the backends are tried in
// order, each at the even size and then, when that differs, at the size
// rounded down to multiples of 16 (some hardware encoders want macroblock-
// aligned input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "ov/base/error.h"

namespace ov::codec {

// How a backend takes its pictures.
enum class InputPath {
    planar_420,  // BGRA converted to planar 4:2:0 in memory
    nv12,        // BGRA converted to NV12 in memory
    nv12_vaapi,  // BGRA converted to NV12, then uploaded to a VA-API surface
};

struct EncoderOption {
    std::string_view key;
    std::string_view value;
};

struct Backend {
    std::string_view name;  // FFmpeg encoder name
    bool hardware = false;
    InputPath input = InputPath::planar_420;
    std::span<const EncoderOption> options;  // handed to the encoder as it opens
    // FFmpeg's wrapper takes a new bit rate between pictures (read from the
    // codec context as each picture is sent); otherwise the rate is set only
    // as the encoder opens.
    bool rate_between_pictures = false;
};

// The backends this platform has, in the order they are tried: a hardware
// encoder first where the platform offers one, libx264 last. Which list is
// built in is chosen by the build (one source file per platform).
std::span<const Backend> platform_backends();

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
