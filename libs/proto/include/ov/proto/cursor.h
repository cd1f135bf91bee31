// The host cursor as the viewer sees it: its shape class, which travels as a
// one-byte index in its own session frame, and its bitmap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ov/proto/json_schema.h"

namespace ov::proto {

// Strict: a name outside this list fails the read of the whole message.
enum class CursorKind : std::uint8_t {
    Default,
    Pointer,
    Text,
    Wait,
    Crosshair,
    Move,
    NotAllowed,
    Help,
    ResizeNS,
    ResizeEW,
    ResizeNESW,
    ResizeNWSE,
    Progress,
    Hidden,
};

inline constexpr std::size_t kCursorKindCount = 14;

constexpr auto json_schema(type_tag<CursorKind>) {
    return unit_enum<CursorKind>(
        "CursorKind", {"default", "pointer", "text", "wait", "crosshair", "move", "not_allowed", "help",
                       "resize_n_s", "resize_e_w", "resize_n_e_s_w", "resize_n_w_s_e", "progress", "hidden"});
}

// The byte of the cursor-kind session-frame payload.
constexpr std::uint8_t cursor_kind_index(CursorKind kind) {
    return static_cast<std::uint8_t>(kind);
}
constexpr std::optional<CursorKind> cursor_kind_from_index(std::uint8_t index) {
    if (index >= kCursorKindCount) return std::nullopt;
    return static_cast<CursorKind>(index);
}

// The cursor bitmap: the PNG file one number per byte (not base64) and the
// hot spot within it.
struct CursorImage {
    std::vector<std::uint8_t> png;
    std::uint16_t hotspot_x = 0;
    std::uint16_t hotspot_y = 0;
    friend bool operator==(const CursorImage&, const CursorImage&) = default;
};

constexpr auto json_schema(type_tag<CursorImage>) {
    return record<CursorImage>("CursorImage", field("png", &CursorImage::png),
                               field("hotspot_x", &CursorImage::hotspot_x),
                               field("hotspot_y", &CursorImage::hotspot_y));
}

}  // namespace ov::proto
