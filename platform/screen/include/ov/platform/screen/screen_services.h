// The backend's entry point: everything the capture code needs from one
// display server. A backend folder (x11/) defines open_screen_services; a
// different platform supplies its own definition of the same function.
#pragma once

#include <memory>
#include <string>

#include "ov/base/error.h"
#include "ov/platform/screen/capture_stream.h"
#include "ov/platform/screen/display.h"
#include "ov/platform/screen/session_state.h"

namespace ov::platform::screen {

struct ScreenServices {
    std::shared_ptr<DisplaySource> displays;
    std::shared_ptr<DisplayModeControl> modes;
    std::shared_ptr<CaptureStreamFactory> streams;
    std::shared_ptr<LockStateProbe> lock_state;
    std::shared_ptr<ScreenPermissions> permissions;
};

// Connects to the display server `display_name` (for X11 ":N"; programs pass
// the DISPLAY they were given, tests their own server). Each capture stream
// opens a connection of its own.
Result<ScreenServices> open_screen_services(const std::string& display_name);

// Prepares the platform's UI toolkit for use from a background process and
// from several threads; call once, first thing in main. Returns whether the
// toolkit reported success.
bool activate_ui_toolkit();

}  // namespace ov::platform::screen
