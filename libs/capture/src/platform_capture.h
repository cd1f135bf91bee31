// The capture of one display through the platform's capture stream: the
// stream's frames arrive through a queue of 4 that keeps the newest, and the
// reader takes the newest of them; while the screen is still the
// last picture is repeated, and a change of the screen-lock state rebuilds the
// stream (a locked or unlocked screen may not be redrawn into the old one).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "frame_pool.h"
#include "ov/capture/frame_queue.h"
#include "ov/capture/screen_capture.h"

namespace ov::capture {

class PlatformCapture final : public ScreenCapture {
public:
    PlatformCapture(platform::screen::ScreenServices services, std::optional<std::string> monitor_id);

    Status start() override;
    Result<Frame> next_frame() override;
    Status stop() override;

private:
    struct Built {
        std::unique_ptr<platform::screen::CaptureStream> stream;
        FrameReceiver queue;
    };
    Result<Built> build_stream();
    void probe_lock_state();
    // Puts a freshly built stream in place of the current one; false (and
    // the old one kept) when none can be built.
    bool replace_stream(const char* why);

    platform::screen::ScreenServices services_;
    std::optional<std::string> monitor_id_;
    // Shared with every stream's output, and outliving them: the loop may
    // still hold a frame of a stream already gone.
    std::shared_ptr<FramePool> pool_;
    std::unique_ptr<platform::screen::CaptureStream> stream_;
    std::optional<FrameReceiver> queue_;
    std::optional<Frame> last_frame_;
    std::optional<std::chrono::steady_clock::time_point> last_lock_check_;
    bool locked_ = false;
};

}  // namespace ov::capture
