// The machine's displays as the capture code sees them: where each one sits
// on the desktop, which one is the main display, and the picture sizes
// (display modes) each can be switched to.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ov/base/error.h"

namespace ov::platform::screen {

struct DisplayDesc {
    std::uint32_t id = 0;  // stable while the display stays connected
    std::int32_t x = 0;    // top-left corner in desktop coordinates
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;

    bool operator==(const DisplayDesc&) const = default;
};

// One mode a display can be put in. `handle` names the mode to the backend
// (opaque to callers) so that the exact mode in force can be put back later.
struct DisplayMode {
    std::uint64_t handle = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const DisplayMode&) const = default;
};

class DisplaySource {
public:
    virtual ~DisplaySource() = default;
    // Every display, the main (primary) display first, the others in the
    // system's order.
    virtual Result<std::vector<DisplayDesc>> displays() = 0;
    // The main display's id; 0 when there is no display.
    virtual std::uint32_t main_display_id() = 0;
};

class DisplayModeControl {
public:
    virtual ~DisplayModeControl() = default;
    // The modes the display offers, in the system's order (duplicates and
    // degenerate entries included). An error when the list cannot be read.
    virtual Result<std::vector<DisplayMode>> modes(std::uint32_t display_id) = 0;
    // The mode in force; nullopt when the display has none (switched off, or
    // a display without a mode of its own).
    virtual Result<std::optional<DisplayMode>> current_mode(std::uint32_t display_id) = 0;
    // Puts the display in `mode` (one returned by modes() or current_mode()).
    virtual Status set_mode(std::uint32_t display_id, const DisplayMode& mode) = 0;
};

}  // namespace ov::platform::screen
