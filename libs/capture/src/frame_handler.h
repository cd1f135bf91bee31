// The stream's output: keeps each usable picture (a lent one by reference,
// any other as a copy in a buffer of the capture's pool) and queues it
// without waiting, in place of the oldest queued one when the queue is full.
#pragma once

#include <memory>

#include "frame_pool.h"
#include "ov/capture/frame_queue.h"
#include "ov/platform/screen/capture_stream.h"

namespace ov::capture {

class FrameHandler final : public platform::screen::FrameOutput {
public:
    FrameHandler(FrameSender sender, std::shared_ptr<FramePool> pool)
        : sender_(std::move(sender)), pool_(std::move(pool)) {}
    void on_frame(const platform::screen::PixelView& picture) override;
    void on_layout_changed() override { sender_.mark_layout_changed(); }

private:
    FrameSender sender_;
    std::shared_ptr<FramePool> pool_;
};

// The picture as a BGRA frame in a buffer of `pool`, or nullopt when it is
// unusable (no data, zero or overflowing size, fewer bytes than stride *
// height).
std::optional<Frame> copy_picture(const platform::screen::PixelView& picture, FramePool& pool);
// The picture as a frame: by reference when the backend lends opaque pixels,
// else as copy_picture makes it.
std::optional<Frame> keep_picture(const platform::screen::PixelView& picture, FramePool& pool);

}  // namespace ov::capture
