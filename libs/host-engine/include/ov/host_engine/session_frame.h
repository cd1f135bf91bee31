// The session frame: the one unit the host writes to the viewer on its media
// streams. A 16-byte little-endian header (presentation time, flags, payload
// length) and the payload, sealed as one record and written as one stream
// frame, so a record always holds exactly one frame.
//
// The flags name the payload kind: 0 and 1 are video (delta, key frame),
// every other kind has exactly one bit of its own. The viewer is outside
// this system and depends on these values; they never change.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ov/base/error.h"
#include "ov/e2e_crypto/aead_key.h"
#include "ov/transport/encrypted_stream.h"
#include "ov/transport/stream_half.h"

namespace ov::host_engine {

inline constexpr std::size_t kFrameHeaderSize = 16;

inline constexpr std::uint32_t VIDEO_FLAG_DELTA = 0x0;
inline constexpr std::uint32_t VIDEO_FLAG_KEYFRAME = 0x1;
inline constexpr std::uint32_t VIDEO_FLAG_SWAP_MARKER = 0x2;
inline constexpr std::uint32_t VIDEO_FLAG_CURSOR_KIND = 0x4;
inline constexpr std::uint32_t VIDEO_FLAG_HOST_CONTROL_RESULT = 0x8;
inline constexpr std::uint32_t VIDEO_FLAG_MONITORS = 0x10;
inline constexpr std::uint32_t VIDEO_FLAG_CURSOR_POSITION = 0x20;
inline constexpr std::uint32_t VIDEO_FLAG_CLIPBOARD_TEXT = 0x40;
inline constexpr std::uint32_t VIDEO_FLAG_CLIPBOARD_FILES = 0x80;
inline constexpr std::uint32_t VIDEO_FLAG_AUDIO = 0x100;
inline constexpr std::uint32_t VIDEO_FLAG_ENCODER_INFO = 0x200;
inline constexpr std::uint32_t VIDEO_FLAG_CLIPBOARD_IMAGE = 0x400;
inline constexpr std::uint32_t VIDEO_FLAG_HOST_LOCKED = 0x800;
inline constexpr std::uint32_t VIDEO_FLAG_CURSOR_IMAGE = 0x1000;

struct FrameHeader {
    std::uint64_t pts_us = 0;
    std::uint32_t flags = 0;
    std::uint32_t payload_len = 0;
    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// One frame laid out for sealing: exactly one allocation of payload + 16
// bytes, the payload copied once. Fails only for a payload whose length does
// not fit the 32-bit field.
Result<std::vector<std::uint8_t>> build_frame(std::uint64_t pts_us, std::uint32_t flags,
                                              std::span<const std::uint8_t> payload);

// A frame read back (by a viewer, or a test): the header and a view of the
// payload inside `bytes`. The announced length must match what follows.
struct FrameView {
    FrameHeader header;
    std::span<const std::uint8_t> payload;
};
Result<FrameView> parse_frame(std::span<const std::uint8_t> bytes);

// The keepalive (16 zero bytes: an empty delta frame), written first on a
// new direct stream, and the audio wake frame that opens the audio stream.
std::array<std::uint8_t, kFrameHeaderSize> keepalive_frame();
std::array<std::uint8_t, kFrameHeaderSize> audio_wake_frame();

// The cursor-position payload: x then y, each the float's bit pattern with
// the most significant byte first.
std::array<std::uint8_t, 8> cursor_position_payload(float x, float y);

// Builds, seals with `key` and writes one frame on `stream`. The frame's
// buffer is gone when this returns, whatever the outcome; the record is
// sealed into `sealing`, which the stream's writer keeps from frame to frame
// so that a frame costs one payload-sized buffer, not two. A frame whose
// write failed has still used its counter value.
asio::awaitable<Status> write_frame(transport::SendHalf& stream, e2e_crypto::AeadKey& key,
                                    transport::SealBuffer& sealing, std::uint64_t pts_us, std::uint32_t flags,
                                    std::span<const std::uint8_t> payload);

}  // namespace ov::host_engine
