// The bounded hand-over between a capture stream's delivery thread and the
// capture thread. The producer never waits: a frame that does not fit is
// dropped and the queued ones stay. Once the sending end is gone and the
// queue is empty, the receiver sees the queue closed. Frames travel as
// handles in a ring made once, so passing one on allocates nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ov/capture/frame.h"

namespace ov::capture {

namespace detail {
struct FrameQueueState {
    std::mutex mu;
    std::condition_variable ready;
    std::vector<Frame> ring;  // one slot per frame it holds; `count` of them from `head` are full
    std::size_t head = 0;
    std::size_t count = 0;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool layout_changed = false;
};
}  // namespace detail

class FrameSender {
public:
    explicit FrameSender(std::shared_ptr<detail::FrameQueueState> state) : state_(std::move(state)) {}
    FrameSender(FrameSender&&) noexcept = default;
    FrameSender& operator=(FrameSender&&) noexcept = default;
    ~FrameSender();

    // False when the queue is full or its receiver is gone (the frame is dropped).
    bool try_send(Frame frame);
    // Whether try_send would take a frame now.
    bool has_room() const;
    // The producer is about to go because the display's layout changed, not
    // because it failed: the receiver sees it in Received::layout_changed.
    void mark_layout_changed();

private:
    std::shared_ptr<detail::FrameQueueState> state_;
};

class FrameReceiver {
public:
    explicit FrameReceiver(std::shared_ptr<detail::FrameQueueState> state) : state_(std::move(state)) {}
    FrameReceiver(FrameReceiver&&) noexcept = default;
    FrameReceiver& operator=(FrameReceiver&&) noexcept = default;
    ~FrameReceiver();

    struct Received {
        std::optional<Frame> frame;  // absent: timed out, or closed
        bool closed = false;         // no frame will ever come
        bool layout_changed = false;  // closed because the display's layout changed
    };
    Received receive_until(std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<detail::FrameQueueState> state_;
};

std::pair<FrameSender, FrameReceiver> make_frame_queue(std::size_t capacity);

}  // namespace ov::capture
