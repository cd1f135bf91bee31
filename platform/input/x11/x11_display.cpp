/*
 * Opens and closes the connection, and turns a fatal I/O error into a flag that callers poll
 * through lost().
 */
#include "x11_display.h"

#include "ov/platform/x11/connection.h"

namespace ov::platform::input::x11 {

Result<std::unique_ptr<XConnection>> XConnection::open(const std::string& display_name) {
    ::Display* d = ::ov::platform::x11::open_display(display_name);
    if (!d) return fail("cannot open X display \"" + display_name + "\"");
    std::unique_ptr<XConnection> conn(new XConnection(d));
    // The handler keeps this raw pointer; moving the unique_ptr is harmless because the object
    // stays put on the heap.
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
