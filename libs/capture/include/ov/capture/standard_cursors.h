// The cursors the viewer draws itself from a shape class: the platform's
// standard cursors, recognised by the name the cursor theme gives them.
// Everything else travels as a picture.
#pragma once

#include <optional>
#include <string_view>

#include "ov/proto/cursor.h"

namespace ov::capture::cursor {

// The shape class of a standard cursor name ("left_ptr", "xterm", "hand2",
// CSS names such as "pointer" ...); nothing for any other name, the empty
// name included. Names are matched exactly.
std::optional<proto::CursorKind> standard_cursor_kind(std::string_view name);

}  // namespace ov::capture::cursor
