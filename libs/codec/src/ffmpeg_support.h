// Small helpers shared by the encoder and the scaler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ov/base/error.h"

namespace ov::codec {

// FFmpeg's text for an error code (av_strerror).
std::string ffmpeg_error_text(int code);
Error ffmpeg_error(int code);

// Checks that `data` holds a width x height BGRA picture with `stride` bytes
// per row (the last row may stop after its pixels).
Status check_bgra_source(std::span<const std::uint8_t> data, std::size_t stride, std::uint32_t width,
                         std::uint32_t height);

}  // namespace ov::codec
