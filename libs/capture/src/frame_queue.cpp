#include "ov/capture/frame_queue.h"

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
        if (!state_->receiver_alive || state_->frames.size() >= state_->capacity) return false;
        state_->frames.push_back(std::move(frame));
    }
    state_->ready.notify_one();
    return true;
}

void FrameSender::mark_layout_changed() {
    std::lock_guard lock(state_->mu);
    state_->layout_changed = true;
}

FrameReceiver::~FrameReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_alive = false;
    state_->frames.clear();
}

FrameReceiver::Received FrameReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    state_->ready.wait_until(lock, deadline, [&] { return !state_->frames.empty() || !state_->sender_alive; });
    Received out;
    if (!state_->frames.empty()) {
        out.frame = std::move(state_->frames.front());
        state_->frames.pop_front();
    } else {
        out.closed = !state_->sender_alive;
        out.layout_changed = out.closed && state_->layout_changed;
    }
    return out;
}

std::pair<FrameSender, FrameReceiver> make_frame_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::FrameQueueState>();
    state->capacity = capacity;
    return {FrameSender(state), FrameReceiver(state)};
}

}  // namespace ov::capture
