// The shared X11 connection, under this backend's names.
#pragma once

#include "ov/platform/x11/connection.h"

namespace ov::platform::screen::x11 {
using ::ov::platform::x11::Connection;
using ::ov::platform::x11::ErrorTrap;
using ::ov::platform::x11::XDisplay;
using ::ov::platform::x11::XWindow;
}  // namespace ov::platform::screen::x11
