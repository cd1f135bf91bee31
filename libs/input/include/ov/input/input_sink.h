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
};

}  // namespace ov::input
