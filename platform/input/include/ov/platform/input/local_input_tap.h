// The platform part of the local input block: a tap that drops the machine's
// own keyboard and pointer input while injected input keeps flowing.
#pragma once

#include <memory>
#include <string>

#include "ov/base/error.h"

namespace ov::platform::input {

class LocalInputTap {
public:
    virtual ~LocalInputTap() = default;
    // True when the tap sits at the device level; false for the fallback
    // level closer to the session.
    virtual bool hid_level() const = 0;
    // Blocks the calling thread, keeping the tap armed, until stop().
    // Returning releases the tap: local input flows again.
    virtual void run() = 0;
    // Thread-safe; makes run() return soon.
    virtual void stop() = 0;
};

// The X11 tap on the named display: holds active XInput grabs on the local
// keyboards and mice (tap_blocks_device), taking any that appear or are
// re-enabled while it runs, and lets them go when it ends. The grabs belong
// to the tap's own X connection, so they end with the process however it
// ends. Created on the thread that will call run().
Result<std::unique_ptr<LocalInputTap>> make_x11_local_input_tap(const std::string& display_name);

}  // namespace ov::platform::input
