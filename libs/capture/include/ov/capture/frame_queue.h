// The bounded hand-over between a capture stream's delivery thread and the
// capture thread. The producer never waits: when the queue is full the oldest
// frame gives way to the new one, so a reader that was away (its send path
// full) finds the screen as it is now, not as it was when it left. The reader
// takes the newest frame and lets go of the older ones. Once the sending end
// is gone and the queue is empty, the reader sees the queue closed. Frames
// travel as handles in a ring made once, so passing one on allocates nothing.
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
struct QueuedFrame {
    Frame frame;
    std::chrono::steady_clock::time_point queued_at{};
    bool lent = false;
};
struct FrameQueueState {
    std::mutex mu;
    std::condition_variable ready;
    std::vector<QueuedFrame> ring;  // one slot per frame it holds; `count` of them from `head` are full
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

    // Queues the frame, in place of the oldest when the queue is full; false
    // (the frame dropped) only when the receiver is gone. `lent`: the frame
    // holds one of the stream's own buffers, which the stream cannot grab
    // into again until the frame is let go.
    bool send(Frame frame, bool lent = false);
    // Whether anyone will read what is sent.
    bool receiver_alive() const;
    // The producer is about to go because the display's layout changed, not
    // because it failed: the receiver sees it in Received::layout_changed.
    void mark_layout_changed();

private:
    std::shared_ptr<detail::FrameQueueState> state_;
};

class FrameReceiver {
public:
    explicit FrameReceiver(std::shared_ptr<detail::FrameQueueState> state);
    FrameReceiver(FrameReceiver&&) noexcept = default;
    FrameReceiver& operator=(FrameReceiver&&) noexcept = default;
    ~FrameReceiver();

    struct Received {
        std::optional<Frame> frame;  // absent: timed out, or closed
        // When the frame came.
        std::chrono::steady_clock::time_point queued_at{};
        bool lent = false;            // as it was sent
        std::size_t passed_over = 0;  // older frames let go unread
        bool closed = false;          // no frame will ever come
        bool layout_changed = false;  // closed because the display's layout changed
    };
    // The newest frame queued, waiting until `deadline` for one; the older
    // ones are let go (their buffers go back to the pool).
    Received take_newest_until(std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<detail::FrameQueueState> state_;
    std::vector<detail::QueuedFrame> passed_over_;  // room for a full ring, made once
};

std::pair<FrameSender, FrameReceiver> make_frame_queue(std::size_t capacity);

}  // namespace ov::capture
