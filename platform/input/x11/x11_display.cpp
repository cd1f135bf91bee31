#include "x11_display.h"

#include <mutex>

namespace ov::platform::input::x11 {

namespace {
// The process-wide handler runs before the per-connection exit handler; it
// must return so that Xlib goes on to that handler instead of exiting.
int quiet_io_error_handler(::Display*) { return 0; }
}  // namespace

Result<std::unique_ptr<XConnection>> XConnection::open(const std::string& display_name) {
    static std::once_flag threads_once;
    std::call_once(threads_once, [] { XInitThreads(); });
    ::Display* d = XOpenDisplay(display_name.c_str());
    if (!d) return fail("cannot open X display \"" + display_name + "\"");
    std::unique_ptr<XConnection> conn(new XConnection(d));
    XSetIOErrorHandler(quiet_io_error_handler);
    XSetIOErrorExitHandler(d, &XConnection::on_io_error, conn.get());
    return conn;
}

void XConnection::on_io_error(::Display*, void* self) {
    static_cast<XConnection*>(self)->lost_.store(true, std::memory_order_relaxed);
}

XConnection::~XConnection() {
    if (display_) XCloseDisplay(display_);
}

}  // namespace ov::platform::input::x11
