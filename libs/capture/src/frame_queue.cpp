#include "ov/capture/frame_queue.h"

#include <utility>

namespace ov::capture {

FrameSender::~FrameSender() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mu);
        state_->sender_alive = false;
    }
    state_->ready.notify_all();
}

bool FrameSender::try_send(Frame frame) {
    {
        std::lock_guard lock(state_->mu);
        auto& s = *state_;
        if (!s.receiver_alive || s.count >= s.ring.size()) return false;
        s.ring[(s.head + s.count) % s.ring.size()] = std::move(frame);
        ++s.count;
    }
    state_->ready.notify_one();
    return true;
}

bool FrameSender::has_room() const {
    std::lock_guard lock(state_->mu);
    return state_->receiver_alive && state_->count < state_->ring.size();
}

void FrameSender::mark_layout_changed() {
    std::lock_guard lock(state_->mu);
    state_->layout_changed = true;
}

FrameReceiver::~FrameReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_alive = false;
    // The queued frames' buffers go back to their pool now.
    for (auto& slot : state_->ring) slot = Frame{};
    state_->count = 0;
}

FrameReceiver::Received FrameReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    auto& s = *state_;
    s.ready.wait_until(lock, deadline, [&] { return s.count > 0 || !s.sender_alive; });
    Received out;
    if (s.count > 0) {
        out.frame = std::exchange(s.ring[s.head], Frame{});
        s.head = (s.head + 1) % s.ring.size();
        --s.count;
    } else {
        out.closed = !state_->sender_alive;
        out.layout_changed = out.closed && state_->layout_changed;
    }
    return out;
}

std::pair<FrameSender, FrameReceiver> make_frame_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::FrameQueueState>();
    state->ring.resize(capacity);
    return {FrameSender(state), FrameReceiver(state)};
}

}  // namespace ov::capture
