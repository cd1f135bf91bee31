// One Xlib connection that survives the loss of its server.
//
// Xlib's default handlers end the process on any protocol error and on a lost
// connection. Every X11 backend installs the same process-wide handlers once
// (install_error_handlers, called by Connection::open): protocol
// errors are recorded for the thread that traps them (ErrorTrap), and a lost
// connection marks only that connection as lost, so the owner can report it
// and rebuild instead of the whole program exiting.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "ov/base/error.h"

struct _XDisplay;

namespace ov::platform::x11 {

using XDisplay = ::_XDisplay;
using XWindow = unsigned long;

// Installs the process-wide protocol and I/O error handlers (once) and makes
// Xlib thread-safe.
void install_error_handlers();

// XOpenDisplay after install_error_handlers, safe to call from any thread at
// any time: every display of the process, the tests' own included, is opened
// here. The first call that reaches a server also opens one more display,
// kept for the life of the process (see the source). Null when the server
// cannot be reached.
XDisplay* open_display(const std::string& display_name);

class Connection {
public:
    // Opens `display_name` (never falls back to $DISPLAY: an empty name is
    // refused).
    static Result<std::unique_ptr<Connection>> open(const std::string& display_name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    XDisplay* get() const { return display_; }
    XWindow root() const;
    const std::string& name() const { return name_; }
    // True once Xlib has reported the connection broken; every later call on
    // it is pointless.
    bool lost() const { return lost_->load(std::memory_order_acquire); }

private:
    Connection(XDisplay* display, std::string name, std::shared_ptr<std::atomic<bool>> lost)
        : display_(display), name_(std::move(name)), lost_(std::move(lost)) {}

    XDisplay* display_;
    std::string name_;
    std::shared_ptr<std::atomic<bool>> lost_;
};

// Collects the protocol errors raised on this thread while it lives. Errors
// arrive asynchronously: call sync() before asking.
class ErrorTrap {
public:
    explicit ErrorTrap(XDisplay* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // XSync, then the first error code seen (0: none).
    int sync();
    int first_error() const { return first_error_; }
    // "X error <text> (request <major>.<minor>)" for the first error.
    std::string describe() const;

    // Called by the process-wide handler.
    void record(int error_code, int request_code, int minor_code);

private:
    XDisplay* display_;
    ErrorTrap* previous_;
    int first_error_ = 0;
    int request_code_ = 0;
    int minor_code_ = 0;
};

}  // namespace ov::platform::x11
