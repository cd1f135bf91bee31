/*
 * Writes an X11 window's WM_CLASS property through Xlib, on GDK's default display.
 */
#include "x11_window_class.h"

#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace ov::platform::shell::gtk {

void set_x11_window_class(unsigned long window, const std::string& name) {
    GdkDisplay* display = gdk_display_get_default();
    if (window == 0 || !display || !GDK_IS_X11_DISPLAY(display)) return;
    // The struct's fields are non-const pointers, but XSetClassHint only reads the strings.
    XClassHint hint{const_cast<char*>(name.c_str()), const_cast<char*>(name.c_str())};
    XSetClassHint(GDK_DISPLAY_XDISPLAY(display), window, &hint);
}

}  // namespace ov::platform::shell::gtk
