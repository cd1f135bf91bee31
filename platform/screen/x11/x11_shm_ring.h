// The shared-memory pictures one capture stream grabs into, used in turn. A
// picture handed to the reader is its own until the reader lets go of every
// handle to it; the stream grabs only into segments nobody holds, so a
// moving screen needs neither a copy per picture nor a fresh buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "ov/base/error.h"

#include "ov/platform/x11/xlib.h"

namespace ov::platform::screen::x11 {

// One attached segment and the image that describes it. The mapping outlives
// the stream while a reader holds it: the server side is detached by the
// ring, this side only when the last handle goes.
struct ShmSegment {
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    bool attached = false;

    ShmSegment() = default;
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;
    ~ShmSegment();
};

class ShmRing {
public:
    // Pictures of width x height in the screen's default visual, at most
    // `max_segments` of them at once.
    ShmRing(::Display* display, unsigned width, unsigned height, std::size_t max_segments)
        : display_(display), width_(width), height_(height), max_segments_(max_segments) {}
    ShmRing(const ShmRing&) = delete;
    ShmRing& operator=(const ShmRing&) = delete;
    // Detaches every segment from the server; call while the connection lives.
    void detach_all();

    // A segment no reader holds, made when every one is held and there is
    // room for another; null when none can be had now.
    Result<std::shared_ptr<ShmSegment>> take();

private:
    Result<std::shared_ptr<ShmSegment>> make_segment();

    ::Display* display_;
    unsigned width_, height_;
    std::size_t max_segments_;
    std::vector<std::shared_ptr<ShmSegment>> segments_;
};

}  // namespace ov::platform::screen::x11
