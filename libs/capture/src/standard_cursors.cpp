#include "ov/capture/standard_cursors.h"

#include <utility>

namespace ov::capture::cursor {
namespace {

using proto::CursorKind;

// The classic X cursor-font names, their usual theme aliases and the CSS
// names that current cursor themes use for the same pictures. Wait, help and
// progress cursors are deliberately absent: like any cursor outside the
// table they travel as a picture, so the viewer shows what the host shows.
constexpr std::pair<std::string_view, CursorKind> kStandardCursors[] = {
    // Arrow.
    {"left_ptr", CursorKind::Default},
    {"default", CursorKind::Default},
    {"arrow", CursorKind::Default},
    {"top_left_arrow", CursorKind::Default},
    // I-beam.
    {"xterm", CursorKind::Text},
    {"text", CursorKind::Text},
    {"ibeam", CursorKind::Text},
    // Pointing hand.
    {"hand2", CursorKind::Pointer},
    {"pointer", CursorKind::Pointer},
    {"pointing_hand", CursorKind::Pointer},
    // Crosshair.
    {"crosshair", CursorKind::Crosshair},
    {"cross", CursorKind::Crosshair},
    {"tcross", CursorKind::Crosshair},
    // Operation not allowed.
    {"not-allowed", CursorKind::NotAllowed},
    {"crossed_circle", CursorKind::NotAllowed},
    {"forbidden", CursorKind::NotAllowed},
    // Left-right and up-down resize, window edges included.
    {"sb_h_double_arrow", CursorKind::ResizeEW},
    {"h_double_arrow", CursorKind::ResizeEW},
    {"ew-resize", CursorKind::ResizeEW},
    {"col-resize", CursorKind::ResizeEW},
    {"size_hor", CursorKind::ResizeEW},
    {"left_side", CursorKind::ResizeEW},
    {"right_side", CursorKind::ResizeEW},
    {"e-resize", CursorKind::ResizeEW},
    {"w-resize", CursorKind::ResizeEW},
    {"sb_v_double_arrow", CursorKind::ResizeNS},
    {"v_double_arrow", CursorKind::ResizeNS},
    {"ns-resize", CursorKind::ResizeNS},
    {"row-resize", CursorKind::ResizeNS},
    {"size_ver", CursorKind::ResizeNS},
    {"top_side", CursorKind::ResizeNS},
    {"bottom_side", CursorKind::ResizeNS},
    {"n-resize", CursorKind::ResizeNS},
    {"s-resize", CursorKind::ResizeNS},
    // Open and closed hand, four-way move.
    {"openhand", CursorKind::Move},
    {"grab", CursorKind::Move},
    {"closedhand", CursorKind::Move},
    {"grabbing", CursorKind::Move},
    {"fleur", CursorKind::Move},
    {"move", CursorKind::Move},
    // Diagonal window-corner resize.
    {"nesw-resize", CursorKind::ResizeNESW},
    {"size_bdiag", CursorKind::ResizeNESW},
    {"top_right_corner", CursorKind::ResizeNESW},
    {"bottom_left_corner", CursorKind::ResizeNESW},
    {"nwse-resize", CursorKind::ResizeNWSE},
    {"size_fdiag", CursorKind::ResizeNWSE},
    {"top_left_corner", CursorKind::ResizeNWSE},
    {"bottom_right_corner", CursorKind::ResizeNWSE},
};

}  // namespace

std::optional<proto::CursorKind> standard_cursor_kind(std::string_view name) {
    if (name.empty()) return std::nullopt;
    for (const auto& [entry, kind] : kStandardCursors)
        if (entry == name) return kind;
    return std::nullopt;
}

}  // namespace ov::capture::cursor
