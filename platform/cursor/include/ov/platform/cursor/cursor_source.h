// The cursor as the display server shows it: its shape (name and pixels)
// and where the pointer is, relative to the main display. A backend folder
// (x11/) defines new_cursor_source; a different platform supplies its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov::platform::cursor {

// The cursor shown now.
struct CursorSnapshot {
    // The cursor's name in the cursor theme ("left_ptr", "xterm", "pointer"
    // ...); empty when the application gave it none.
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Hot spot in pixels from the top-left corner. A platform may report
    // fractional or out-of-image values; the caller decides how to bound them.
    double hotspot_x = 0;
    double hotspot_y = 0;
    // width * height pixels, rows top to bottom, premultiplied 0xAARRGGBB.
    std::vector<std::uint32_t> argb;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct PointerLocation {
    // Desktop coordinates, origin top-left.
    double x = 0;
    double y = 0;
    // The main display's place on the desktop.
    Rect main_display;
};

// Usable from any thread; calls are serialised inside.
class CursorSource {
public:
    virtual ~CursorSource() = default;
    // Nothing when the cursor cannot be read (no connection to the server).
    virtual std::optional<CursorSnapshot> current_cursor() = 0;
    // Nothing when the pointer cannot be read or there is no main display.
    virtual std::optional<PointerLocation> pointer_location() = 0;
};

// A source on the display server `display_name` (for X11 ":N"; programs pass
// the DISPLAY they were given, tests their own server). Cannot fail: the
// connection is made on first use and made again after it was lost; until
// then every read gives nothing.
std::shared_ptr<CursorSource> new_cursor_source(const std::string& display_name);

}  // namespace ov::platform::cursor
