// The session frame as the viewer reads it: a 16-byte little-endian header
// (pts_us, flags, payload length) and the payload, one frame per record.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ov/base/error.h"

namespace ov::testing::detail {

inline constexpr std::uint32_t kVideoDelta = 0x0;
inline constexpr std::uint32_t kFlagKeyframe = 0x1;
inline constexpr std::uint32_t kFlagSwapMarker = 0x2;
inline constexpr std::uint32_t kFlagCursorKind = 0x4;
inline constexpr std::uint32_t kFlagHostControlResult = 0x8;
inline constexpr std::uint32_t kFlagMonitors = 0x10;
inline constexpr std::uint32_t kFlagCursorPosition = 0x20;
inline constexpr std::uint32_t kFlagClipboardText = 0x40;
inline constexpr std::uint32_t kFlagClipboardFiles = 0x80;
inline constexpr std::uint32_t kFlagAudio = 0x100;
inline constexpr std::uint32_t kFlagEncoderInfo = 0x200;
inline constexpr std::uint32_t kFlagClipboardImage = 0x400;
inline constexpr std::uint32_t kFlagHostLocked = 0x800;
inline constexpr std::uint32_t kFlagCursorImage = 0x1000;

inline constexpr std::size_t kHeaderSize = 16;

struct SessionFrame {
    std::uint64_t pts_us = 0;
    std::uint32_t flags = 0;
    std::span<const std::uint8_t> payload;

    bool video() const { return flags == kVideoDelta || flags == kFlagKeyframe; }
    // 16 zero bytes: the first frame on a new direct stream.
    bool keepalive() const { return flags == kVideoDelta && pts_us == 0 && payload.empty(); }
};

// Checks what every frame must satisfy: a whole header, a length that is
// exactly the rest of the record, flags that name one kind (0 and 1 for
// video, otherwise one known bit alone), a timestamp of 0 for every kind but
// video and audio, and the fixed sizes of the swap marker (0), the cursor
// kind (1, an index below 14) and the cursor position (8).
Result<SessionFrame> parse_session_frame(std::span<const std::uint8_t> plaintext);

// "video", "keyframe", "swap marker", ... for fault texts.
std::string kind_name(std::uint32_t flags);

}  // namespace ov::testing::detail
