/*
 * Turns one decrypted record into a SessionFrame, or into an error text that says which rule the
 * record broke. The header is read first, then the announced length, the flags, the timestamp and
 * the fixed payload sizes are checked in that order, so each check can rely on the ones before it.
 * The payload stays a view into the caller's buffer, which must outlive the frame.
 */
#include "session_frame.h"

#include <bit>

namespace ov::testing::detail {

namespace {

// Walks from the last byte to the first, so b[0] ends up lowest: bytes 10 01 (hex) give 0x0110, or
// 272.
std::uint64_t le(std::span<const std::uint8_t> b) {
    std::uint64_t v = 0;
    for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
    return v;
}

// Bits 1 to 12, the kinds other than video. Bit 0 is left out because video() accepts the key
// frame flag only alone, so 0x3 is refused. A new kind needs its bit here.
constexpr std::uint32_t kKnownBits = 0x1FFE;

}  // namespace

// Matches the whole value, so a mix such as 3 becomes "flags 3".
std::string kind_name(std::uint32_t flags) {
    switch (flags) {
        case kVideoDelta: return "video delta frame";
        case kFlagKeyframe: return "key frame";
        case kFlagSwapMarker: return "swap marker";
        case kFlagCursorKind: return "cursor kind";
        case kFlagHostControlResult: return "host-control result";
        case kFlagMonitors: return "monitor list";
        case kFlagCursorPosition: return "cursor position";
        case kFlagClipboardText: return "clipboard text";
        case kFlagClipboardFiles: return "clipboard file list";
        case kFlagAudio: return "audio";
        case kFlagEncoderInfo: return "encoder info";
        case kFlagClipboardImage: return "clipboard image";
        case kFlagHostLocked: return "lock state";
        case kFlagCursorImage: return "cursor image";
        default: return "flags " + std::to_string(flags);
    }
}

Result<SessionFrame> parse_session_frame(std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() < kHeaderSize)
        return fail("session frame of " + std::to_string(plaintext.size()) + " bytes has no whole header");
    SessionFrame f;
    f.pts_us = le(plaintext.subspan(0, 8));
    f.flags = static_cast<std::uint32_t>(le(plaintext.subspan(8, 4)));
    const auto length = le(plaintext.subspan(12, 4));
    // The subtraction cannot wrap, as a short record has already returned. A 20-byte record must
    // announce 4.
    if (length != plaintext.size() - kHeaderSize)
        return fail("session frame announces " + std::to_string(length) + " payload bytes but carries " +
                    std::to_string(plaintext.size() - kHeaderSize));
    f.payload = plaintext.subspan(kHeaderSize);
    if (!f.video() && ((f.flags & ~kKnownBits) != 0 || std::popcount(f.flags) != 1))
        return fail("session frame flags " + std::to_string(f.flags) + " name no single kind");
    if (!f.video() && f.flags != kFlagAudio && f.pts_us != 0)
        return fail(kind_name(f.flags) + " frame carries timestamp " + std::to_string(f.pts_us) + ", not 0");
    auto size_must_be = [&](std::size_t n) -> Status {
        if (f.payload.size() == n) return {};
        return fail(kind_name(f.flags) + " payload of " + std::to_string(f.payload.size()) + " bytes, not " +
                    std::to_string(n));
    };
    if (f.flags == kFlagSwapMarker) OV_CHECK(size_must_be(0));
    if (f.flags == kFlagCursorPosition) OV_CHECK(size_must_be(8));
    if (f.flags == kFlagCursorKind) {
        OV_CHECK(size_must_be(1));
        if (f.payload[0] >= 14) return fail("cursor kind index " + std::to_string(f.payload[0]) + " out of range");
    }
    return f;
}

}  // namespace ov::testing::detail
