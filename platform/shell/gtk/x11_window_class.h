// The X11 side of the GTK shell, apart: Xlib's macros (Status, None) would
// clash with the names of the shell's own code.
#pragma once

#include <string>

namespace ov::platform::shell::gtk {

// Sets the window's class (instance and class name) on the default display
// when that display is X11; nothing otherwise or for window 0.
void set_x11_window_class(unsigned long window, const std::string& name);

}  // namespace ov::platform::shell::gtk
