// Test helper: a client on a test X server that shows cursors on the root
// window (the pointer rests on it, so its cursor is the current one), names
// them and moves the pointer. X11 headers stay in this header's users only.
#pragma once

#include "ov/platform/x11/xlib.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace ov::platform::cursor::testing {

class XCursorScene {
public:
    explicit XCursorScene(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        if (dpy_ == nullptr) throw std::runtime_error("cannot open " + display);
        int major = 5, minor = 0;
        XFixesQueryVersion(dpy_, &major, &minor);
    }
    ~XCursorScene() {
        for (Cursor c : cursors_) XFreeCursor(dpy_, c);
        XCloseDisplay(dpy_);
    }
    XCursorScene(const XCursorScene&) = delete;
    XCursorScene& operator=(const XCursorScene&) = delete;

    ::Display* get() const { return dpy_; }
    ::Window root() const { return DefaultRootWindow(dpy_); }

    // A two-colour w x h cursor (w, h <= 32) whose pixels are set where
    // `shape(x, y)` is true (drawn in the foreground colour), with the given
    // hot spot; named `name` unless that is empty. Shown on the root window.
    template <class Shape>
    Cursor show(unsigned w, unsigned h, unsigned hot_x, unsigned hot_y, const std::string& name, Shape shape,
                unsigned long fg_rgb = 0xFFFFFF, unsigned long bg_rgb = 0x000000) {
        const unsigned row_bytes = (w + 7) / 8;
        std::vector<char> bits(row_bytes * h, 0), mask(row_bytes * h, 0);
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) {
                const bool on = shape(x, y);
                if (on) bits[y * row_bytes + x / 8] |= char(1 << (x % 8));
                // Mask: the whole cursor box is opaque.
                mask[y * row_bytes + x / 8] |= char(1 << (x % 8));
            }
        Pixmap src = XCreateBitmapFromData(dpy_, root(), bits.data(), w, h);
        Pixmap msk = XCreateBitmapFromData(dpy_, root(), mask.data(), w, h);
        XColor fg{}, bg{};
        fg.red = static_cast<unsigned short>(((fg_rgb >> 16) & 0xFF) * 257);
        fg.green = static_cast<unsigned short>(((fg_rgb >> 8) & 0xFF) * 257);
        fg.blue = static_cast<unsigned short>((fg_rgb & 0xFF) * 257);
        bg.red = static_cast<unsigned short>(((bg_rgb >> 16) & 0xFF) * 257);
        bg.green = static_cast<unsigned short>(((bg_rgb >> 8) & 0xFF) * 257);
        bg.blue = static_cast<unsigned short>((bg_rgb & 0xFF) * 257);
        Cursor c = XCreatePixmapCursor(dpy_, src, msk, &fg, &bg, hot_x, hot_y);
        XFreePixmap(dpy_, src);
        XFreePixmap(dpy_, msk);
        if (!name.empty()) XFixesSetCursorName(dpy_, c, name.c_str());
        XDefineCursor(dpy_, root(), c);
        XSync(dpy_, False);
        cursors_.push_back(c);
        return c;
    }

    void warp(int x, int y) {
        XWarpPointer(dpy_, None, root(), 0, 0, 0, 0, x, y);
        XSync(dpy_, False);
    }

    // A virtual RandR monitor over the given rectangle.
    void add_monitor(const std::string& name, int x, int y, int w, int h, bool primary) {
        XRRMonitorInfo m{};
        m.name = XInternAtom(dpy_, name.c_str(), False);
        m.primary = primary ? True : False;
        m.automatic = False;
        m.x = x;
        m.y = y;
        m.width = w;
        m.height = h;
        m.mwidth = w / 4;
        m.mheight = h / 4;
        m.noutput = 0;
        m.outputs = nullptr;
        XRRSetMonitor(dpy_, root(), &m);
        XSync(dpy_, False);
    }

private:
    ::Display* dpy_;
    std::vector<Cursor> cursors_;
};

}  // namespace ov::platform::cursor::testing
