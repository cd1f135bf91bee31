// A private Xlib connection for one backend object. A lost connection must
// not end the process (Xlib's default), so the connection gets an I/O-error
// exit handler that only records the loss; later calls fail instead.
#pragma once

#include "ov/platform/x11/xlib.h"

#include <atomic>
#include <memory>
#include <string>

#include "ov/base/error.h"

namespace ov::platform::input::x11 {

class XConnection {
public:
    static Result<std::unique_ptr<XConnection>> open(const std::string& display_name);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    ::Display* get() const { return display_; }
    bool lost() const { return lost_.load(std::memory_order_relaxed); }

private:
    explicit XConnection(::Display* d) : display_(d) {}
    static void on_io_error(::Display*, void* self);

    ::Display* display_;
    std::atomic<bool> lost_{false};
};

}  // namespace ov::platform::input::x11
