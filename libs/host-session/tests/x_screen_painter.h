// Test helper: paints the root window of a test X server and adds virtual
// RandR monitors. X11 headers: include after every other header.
#pragma once

#include "ov/platform/x11/xlib.h"

#include <stdexcept>
#include <string>

namespace ov::host_session::testing {

class XScreenPainter {
public:
    explicit XScreenPainter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        if (dpy_ == nullptr) throw std::runtime_error("cannot open " + display);
        gc_ = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
        XSetSubwindowMode(dpy_, gc_, IncludeInferiors);
    }
    ~XScreenPainter() {
        XFreeGC(dpy_, gc_);
        XCloseDisplay(dpy_);
    }
    XScreenPainter(const XScreenPainter&) = delete;
    XScreenPainter& operator=(const XScreenPainter&) = delete;

    // Fills a rectangle of the root window with 0xRRGGBB; returns once the
    // server has done it.
    void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
        XSetForeground(dpy_, gc_, rgb);
        XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc_, x, y, w, h);
        XSync(dpy_, False);
    }

    // A virtual monitor; returns its id (the name atom) in decimal.
    std::string add_monitor(const std::string& name, int x, int y, int w, int h) {
        XRRMonitorInfo m{};
        m.name = XInternAtom(dpy_, name.c_str(), False);
        m.primary = False;
        m.automatic = False;
        m.x = x;
        m.y = y;
        m.width = w;
        m.height = h;
        m.mwidth = w / 4;
        m.mheight = h / 4;
        XRRSetMonitor(dpy_, DefaultRootWindow(dpy_), &m);
        XSync(dpy_, False);
        return std::to_string(m.name);
    }

private:
    ::Display* dpy_;
    GC gc_;
};

}  // namespace ov::host_session::testing
