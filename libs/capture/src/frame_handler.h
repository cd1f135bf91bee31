// The stream's output: copies each usable picture into an owned Frame and
// offers it to the frame queue without waiting.
#pragma once

#include "ov/capture/frame_queue.h"
#include "ov/platform/screen/capture_stream.h"

namespace ov::capture {

class FrameHandler final : public platform::screen::FrameOutput {
public:
    explicit FrameHandler(FrameSender sender) : sender_(std::move(sender)) {}
    void on_frame(const platform::screen::PixelView& picture) override;
    void on_layout_changed() override { sender_.mark_layout_changed(); }

private:
    FrameSender sender_;
};

// The picture as an owned BGRA frame, or nullopt when it is unusable (no
// data, zero or overflowing size, fewer bytes than stride * height).
std::optional<Frame> copy_picture(const platform::screen::PixelView& picture);

}  // namespace ov::capture
