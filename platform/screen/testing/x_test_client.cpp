#include "x_test_client.h"
#include "ov/platform/x11/connection.h"

#include "ov/platform/x11/xlib.h"

#include <cstring>
#include <stdexcept>

namespace ov::platform::screen::testing {

namespace {
// The server may be ended under the client by a test; closing must not end
// the test program with it.
int ignore_io_error(::Display*) { return 0; }
void ignore_io_exit(::Display*, void*) {}
}  // namespace

struct XTestClient::Impl {
    ::Display* dpy = nullptr;
    GC gc = nullptr;
    Window root = 0;
};

XTestClient::XTestClient(const std::string& display_name) : impl_(std::make_unique<Impl>()) {
    impl_->dpy = ov::platform::x11::open_display(display_name);
    if (impl_->dpy == nullptr) throw std::runtime_error("test client cannot open " + display_name);
    XSetIOErrorHandler(ignore_io_error);
    XSetIOErrorExitHandler(impl_->dpy, ignore_io_exit, nullptr);
    impl_->root = DefaultRootWindow(impl_->dpy);
    impl_->gc = XCreateGC(impl_->dpy, impl_->root, 0, nullptr);
    XSetSubwindowMode(impl_->dpy, impl_->gc, IncludeInferiors);
}

XTestClient::~XTestClient() {
    XFreeGC(impl_->dpy, impl_->gc);
    XCloseDisplay(impl_->dpy);
}

void XTestClient::fill(int x, int y, unsigned width, unsigned height, std::uint32_t rgb) {
    XSetForeground(impl_->dpy, impl_->gc, rgb);
    XFillRectangle(impl_->dpy, impl_->root, impl_->gc, x, y, width, height);
    XSync(impl_->dpy, False);
}

void XTestClient::put_bgrx(int x, int y, unsigned width, unsigned height, const std::vector<std::uint8_t>& pixels) {
    ::Display* dpy = impl_->dpy;
    if (pixels.size() < std::size_t{width} * 4 * height) throw std::runtime_error("put_bgrx: too few pixels");
    const int screen = DefaultScreen(dpy);
    XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, 0,
                                 const_cast<char*>(reinterpret_cast<const char*>(pixels.data())), width, height, 32,
                                 static_cast<int>(width * 4));
    if (image == nullptr) throw std::runtime_error("XCreateImage failed");
    XPutImage(dpy, impl_->root, impl_->gc, image, 0, 0, x, y, width, height);
    image->data = nullptr;
    XDestroyImage(image);
    XSync(dpy, False);
}

void XTestClient::add_mode(unsigned width, unsigned height) {
    ::Display* dpy = impl_->dpy;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, impl_->root);
    if (res == nullptr || res->noutput == 0) throw std::runtime_error("no RandR output");
    const std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
    XRRModeInfo info{};
    info.width = width;
    info.height = height;
    info.dotClock = static_cast<unsigned long>(width + 160) * (height + 45) * 60;
    info.hSyncStart = width + 48;
    info.hSyncEnd = width + 80;
    info.hTotal = width + 160;
    info.vSyncStart = height + 3;
    info.vSyncEnd = height + 8;
    info.vTotal = height + 45;
    info.name = const_cast<char*>(name.c_str());
    info.nameLength = static_cast<unsigned>(name.size());
    RRMode mode = XRRCreateMode(dpy, impl_->root, &info);
    XRRAddOutputMode(dpy, res->outputs[0], mode);
    XRRFreeScreenResources(res);
    XSync(dpy, False);
}

void XTestClient::add_monitor(const std::string& name, int x, int y, unsigned width, unsigned height, bool primary) {
    ::Display* dpy = impl_->dpy;
    XRRMonitorInfo* monitor = XRRAllocateMonitor(dpy, 0);
    monitor->name = XInternAtom(dpy, name.c_str(), False);
    monitor->primary = primary ? True : False;
    monitor->automatic = False;
    monitor->x = x;
    monitor->y = y;
    monitor->width = static_cast<int>(width);
    monitor->height = static_cast<int>(height);
    monitor->mwidth = static_cast<int>(width / 4);
    monitor->mheight = static_cast<int>(height / 4);
    XRRSetMonitor(dpy, impl_->root, monitor);
    XRRFreeMonitors(monitor);
    XSync(dpy, False);
}

void XTestClient::remove_monitor(const std::string& name) {
    XRRDeleteMonitor(impl_->dpy, impl_->root, XInternAtom(impl_->dpy, name.c_str(), False));
    XSync(impl_->dpy, False);
}

std::uint32_t XTestClient::atom(const std::string& name) {
    return static_cast<std::uint32_t>(XInternAtom(impl_->dpy, name.c_str(), False));
}

void XTestClient::force_screen_saver(bool active) {
    XForceScreenSaver(impl_->dpy, active ? ScreenSaverActive : ScreenSaverReset);
    XSync(impl_->dpy, False);
}

}  // namespace ov::platform::screen::testing
