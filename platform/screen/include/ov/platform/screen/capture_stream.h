// A stream of pictures of one display, delivered to an output object on a
// thread of the backend's choosing, without the cursor (the cursor travels
// separately).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ov/base/error.h"
#include "ov/platform/screen/display.h"

namespace ov::platform::screen {

enum class PixelLayout {
    bgra,  // blue, green, red, alpha
    bgrx,  // blue, green, red and an undefined fourth byte (the reader makes it opaque)
};

// A picture as the backend holds it; valid only during FrameOutput::on_frame,
// unless the backend lends it (`owner`).
struct PixelView {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;  // bytes readable at data
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;  // bytes per row, may exceed width * 4
    PixelLayout layout = PixelLayout::bgra;
    // When set, the bytes stay valid and unchanged while any copy of `owner`
    // is kept: the backend writes no later picture there until every copy
    // is gone. An output may keep the picture this way instead of copying
    // it, and must let go soon, or the backend runs out of places to grab.
    std::shared_ptr<const void> owner;
};

// Receives the pictures. Called from the backend's thread; must not block.
// The stream destroys its output when it ends (stopped, destroyed, or the
// connection to the display lost), which is how the reader learns that no
// further picture will come.
class FrameOutput {
public:
    virtual ~FrameOutput() = default;
    virtual void on_frame(const PixelView& picture) = 0;
    // Called just before the stream destroys the output because its
    // display's layout changed (a new mode, a moved monitor): nothing failed,
    // and a stream for the new layout can be built at once.
    virtual void on_layout_changed() {}
};

struct StreamConfig {
    std::uint32_t width = 0;  // picture size asked for
    std::uint32_t height = 0;
    bool show_cursor = false;
    // At most one picture per interval (numerator / denominator seconds).
    std::uint32_t min_interval_num = 1;
    std::uint32_t min_interval_den = 30;
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Hands the output to the stream. On failure the output is destroyed at
    // once.
    virtual Status add_output(std::unique_ptr<FrameOutput> output) = 0;
    virtual Status start_capture() = 0;
    // Stops delivery and destroys the output. Harmless when not running.
    virtual Status stop_capture() = 0;
};

class CaptureStreamFactory {
public:
    virtual ~CaptureStreamFactory() = default;
    virtual Result<std::unique_ptr<CaptureStream>> create_stream(const DisplayDesc& display,
                                                                 const StreamConfig& config) = 0;
};

}  // namespace ov::platform::screen
