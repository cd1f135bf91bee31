// Pictures of one RandR monitor: a thread on its own connection waits for
// XDamage to report a change inside the monitor, then grabs the monitor's
// rectangle with XShm, at most once per configured interval. A still screen
// therefore delivers nothing after the first picture.
#pragma once

#include <memory>
#include <string>

#include "ov/platform/screen/capture_stream.h"

namespace ov::platform::screen::x11 {

class X11StreamFactory final : public CaptureStreamFactory {
public:
    explicit X11StreamFactory(std::string display_name) : display_name_(std::move(display_name)) {}
    Result<std::unique_ptr<CaptureStream>> create_stream(const DisplayDesc& display,
                                                         const StreamConfig& config) override;

private:
    std::string display_name_;
};

}  // namespace ov::platform::screen::x11
