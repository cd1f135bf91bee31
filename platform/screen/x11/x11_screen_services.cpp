/*
 * Bundles the services for one X display: one shared screen object fills four roles, while the
 * stream factory gets only the display name.
 */
#include "ov/platform/screen/screen_services.h"
#include "x11_capture_stream.h"
#include "x11_screen.h"

#include "ov/platform/x11/xlib.h"

namespace ov::platform::screen {

Result<ScreenServices> open_screen_services(const std::string& display_name) {
    OV_TRY(auto screen, x11::X11Screen::open(display_name));
    ScreenServices services;
    services.displays = screen;
    services.modes = screen;
    services.lock_state = screen;
    services.permissions = screen;
    services.streams = std::make_shared<x11::X11StreamFactory>(display_name);
    return services;
}

// Xlib wants this before any other Xlib call in the process.
bool activate_ui_toolkit() { return XInitThreads() != 0; }

}  // namespace ov::platform::screen
