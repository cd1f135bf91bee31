/*
 * Builds, parses and sends session frames: a header of timestamp (8 bytes), flags (4) and payload
 * length (4), all little-endian, then the payload. build_frame and write_frame share one header
 * builder, so a frame laid out in memory and one sealed straight into a stream have the same
 * layout. parse_frame is the inverse of build_frame and works on plain bytes, so sealed data must
 * be opened first.
 */
#include "ov/host_engine/session_frame.h"

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "ov/transport/encrypted_stream.h"

namespace ov::host_engine {

namespace {

// Lowest byte first: 0x0102 in two bytes gives 02 01. Bits above the given width are dropped, and
// the width must not pass 8, or the shift would be undefined.
void put_le(std::uint8_t* out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in, int bytes) {
    std::uint64_t v = 0;
    // Each byte is widened before the shift; as a plain int it could not be shifted past 31 bits.
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{in[i]} << (8 * i);
    return v;
}

std::array<std::uint8_t, kFrameHeaderSize> header_bytes(std::uint64_t pts_us, std::uint32_t flags,
                                                        std::uint32_t len) {
    std::array<std::uint8_t, kFrameHeaderSize> h{};
    put_le(h.data(), pts_us, 8);
    put_le(h.data() + 8, flags, 4);
    put_le(h.data() + 12, len, 4);
    return h;
}

// The header of a frame carrying `payload`, whose length must fit its field.
Result<std::array<std::uint8_t, kFrameHeaderSize>> header_for(std::uint64_t pts_us, std::uint32_t flags,
                                                              std::span<const std::uint8_t> payload) {
    // Checked before the cast below, which would otherwise wrap: a payload of 4294967296 bytes
    // would be announced as 0.
    if (payload.size() > std::numeric_limits<std::uint32_t>::max())
        return fail("session frame payload too large: " + std::to_string(payload.size()) + " bytes");
    return header_bytes(pts_us, flags, static_cast<std::uint32_t>(payload.size()));
}

}  // namespace

Result<std::vector<std::uint8_t>> build_frame(std::uint64_t pts_us, std::uint32_t flags,
                                              std::span<const std::uint8_t> payload) {
    OV_TRY(const auto header, header_for(pts_us, flags, payload));
    // Reserved, not sized: zero-filling a video frame only to overwrite it
    // would cost as much as the copy itself.
    std::vector<std::uint8_t> frame;
    frame.reserve(kFrameHeaderSize + payload.size());
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The view's payload points into the caller's bytes, which must outlive it. Flags are passed on
// unchecked.
Result<FrameView> parse_frame(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kFrameHeaderSize)
        return fail("session frame shorter than its header: " + std::to_string(bytes.size()) + " bytes");
    FrameView view;
    view.header.pts_us = get_le(bytes.data(), 8);
    view.header.flags = static_cast<std::uint32_t>(get_le(bytes.data() + 8, 4));
    view.header.payload_len = static_cast<std::uint32_t>(get_le(bytes.data() + 12, 4));
    const std::size_t rest = bytes.size() - kFrameHeaderSize;
    // The length must match exactly, so a cut-off frame and one with trailing bytes are both
    // refused: a length field of 4 with 5 bytes after the header fails.
    if (rest != view.header.payload_len)
        return fail("session frame payload length " + std::to_string(view.header.payload_len) + " but " +
                    std::to_string(rest) + " bytes follow");
    view.payload = bytes.subspan(kFrameHeaderSize);
    return view;
}

std::array<std::uint8_t, kFrameHeaderSize> keepalive_frame() { return header_bytes(0, VIDEO_FLAG_DELTA, 0); }

std::array<std::uint8_t, kFrameHeaderSize> audio_wake_frame() { return header_bytes(0, VIDEO_FLAG_AUDIO, 0); }

// Big-endian, unlike the frame header: x fills the first four bytes and y the last four. An x of
// 1.0 has the bits 0x3F800000 and goes out as 3F 80 00 00.
std::array<std::uint8_t, 8> cursor_position_payload(float x, float y) {
    std::array<std::uint8_t, 8> out{};
    const auto bx = std::bit_cast<std::uint32_t>(x);
    const auto by = std::bit_cast<std::uint32_t>(y);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(bx >> (24 - 8 * i));
        out[4 + i] = static_cast<std::uint8_t>(by >> (24 - 8 * i));
    }
    return out;
}

// Stream, key, buffer and payload are held by reference, so they must stay alive until the awaited
// send ends. An oversized payload fails before anything is sealed.
asio::awaitable<Status> write_frame(transport::SendHalf& stream, e2e_crypto::AeadKey& key,
                                    transport::SealBuffer& sealing, std::uint64_t pts_us, std::uint32_t flags,
                                    std::span<const std::uint8_t> payload) {
    const auto header = header_for(pts_us, flags, payload);
    if (!header) co_return fail(header.error());
    // Header and payload are sealed from where they lie into the stream's
    // kept buffer: the frame's one buffer.
    co_return co_await transport::send_sealed(stream, key, sealing, *header, payload);
}

}  // namespace ov::host_engine
