// The seam between the input-apply loop and the machine: apply one viewer
// input event, and learn which monitor is being captured.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ov/base/error.h"
#include "ov/proto/input_event.h"

namespace ov::input {

class InputSink {
public:
    virtual ~InputSink() = default;
    // Applies one event; returns after everything it made has been posted.
    virtual Status apply(proto::InputEvent event) = 0;
    // Pointer events always refer to the main display, so by default the
    // captured monitor changes nothing.
    virtual Status set_active_monitor(const std::optional<std::string>& monitor_id) {
        (void)monitor_id;
        return {};
    }
    // At the end of a session: lets go of every key and button that the
    // session's events left pressed, so that none stays down on the machine
    // once its viewer has gone.
    virtual Status release_held() { return {}; }
};

}  // namespace ov::input
