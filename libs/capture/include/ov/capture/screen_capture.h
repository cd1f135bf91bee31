// The screen source the capture loop pulls pictures from.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ov/base/error.h"
#include "ov/capture/frame.h"
#include "ov/platform/screen/screen_services.h"

namespace ov::capture {

// Used by one thread at a time.
class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    virtual Status start() = 0;
    // The newest picture, waiting at most 50 ms for a new one (older ones
    // that came meanwhile are passed over); while the screen is still, a
    // copy of the last picture.
    virtual Result<Frame> next_frame() = 0;
    virtual Status stop() = 0;
};

// A capture of the display `monitor_id` (a display id in decimal; absent: the
// first display), with nothing started yet. Cannot fail.
std::unique_ptr<ScreenCapture> new_platform_capture(const platform::screen::ScreenServices& services,
                                                    std::optional<std::string> monitor_id);

}  // namespace ov::capture
