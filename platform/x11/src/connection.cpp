#include "ov/platform/x11/connection.h"

#include "ov/platform/x11/xlib.h"

#include <mutex>

#include "ov/base/log.h"

namespace ov::platform::x11 {
namespace {

const ov::log::Target kLog{"orvendal_platform::x11"};

thread_local ErrorTrap* t_trap = nullptr;

int on_protocol_error(::Display*, XErrorEvent* event) {
    if (t_trap != nullptr) {
        t_trap->record(event->error_code, event->request_code, event->minor_code);
    } else {
        kLog.debug("X protocol error outside a trap", "error_code", static_cast<int>(event->error_code),
                   "request_code", static_cast<int>(event->request_code));
    }
    return 0;
}

// Returning from the IO error handler leads Xlib on to the per-connection
// exit handler below, which returns too: the connection is then flagged
// broken inside Xlib and its calls fail fast instead of exiting.
int on_io_error(::Display*) { return 0; }

void on_io_exit(::Display*, void* user_data) {
    static_cast<std::atomic<bool>*>(user_data)->store(true, std::memory_order_release);
}

}  // namespace

void install_error_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(on_protocol_error);
        XSetIOErrorHandler(on_io_error);
    });
}

XDisplay* open_display(const std::string& display_name) {
    install_error_handlers();
    // libXext's generic-event records and libXi's device records are lists
    // that the libraries create, without a lock, when the first display of
    // the process asks for them, and destroy, again without a lock, when the
    // last such display closes. Threads that open and close displays side by
    // side then use a list another thread has freed, and corrupt the heap.
    // One display entered in both lists and never closed keeps them made
    // once, here, and alive for the life of the process; the others wait
    // while it is made.
    static std::mutex first_open;
    static ::Display* anchor = nullptr;
    {
        std::lock_guard lock(first_open);
        if (anchor == nullptr) {
            anchor = XOpenDisplay(display_name.c_str());
            if (anchor == nullptr) return nullptr;
            int event_base = 0, error_base = 0;
            (void)XGEQueryExtension(anchor, &event_base, &error_base);
            if (XExtensionVersion* version = XGetExtensionVersion(anchor, INAME);
                version != nullptr && version != reinterpret_cast<XExtensionVersion*>(NoSuchExtension))
                XFree(version);
        }
    }
    return XOpenDisplay(display_name.c_str());
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& display_name) {
    if (display_name.empty()) return fail("no X display name given");
    ::Display* display = open_display(display_name);
    if (display == nullptr) return fail(Error("cannot open X display " + display_name).set_temporary());
    auto lost = std::make_shared<std::atomic<bool>>(false);
    XSetIOErrorExitHandler(display, on_io_exit, lost.get());
    return std::unique_ptr<Connection>(new Connection(display, display_name, std::move(lost)));
}

XWindow Connection::root() const { return DefaultRootWindow(display_); }

Connection::~Connection() {
    // A broken connection still owns its memory and socket; XCloseDisplay
    // frees them and, with the connection flagged broken, sends nothing.
    XCloseDisplay(display_);
}

ErrorTrap::ErrorTrap(::Display* display) : display_(display), previous_(t_trap) { t_trap = this; }

ErrorTrap::~ErrorTrap() { t_trap = previous_; }

int ErrorTrap::sync() {
    XSync(display_, False);
    return first_error_;
}

void ErrorTrap::record(int error_code, int request_code, int minor_code) {
    if (first_error_ != 0) return;
    first_error_ = error_code;
    request_code_ = request_code;
    minor_code_ = minor_code;
}

std::string ErrorTrap::describe() const {
    char text[128] = {};
    XGetErrorText(display_, first_error_, text, sizeof text);
    return "X error " + std::string(text) + " (request " + std::to_string(request_code_) + "." +
           std::to_string(minor_code_) + ")";
}

}  // namespace ov::platform::x11
