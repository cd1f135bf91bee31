/*
 * A bounded queue that hands frames from one sender to one receiver through a shared,
 * mutex-guarded ring. Sending does not wait for room: a full ring gives up its oldest frame. The
 * receiver waits until a deadline, takes the newest frame and drops the older ones. Each end marks
 * itself gone in its destructor, which is how the other end learns that the queue is closed.
 */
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

bool FrameSender::send(Frame frame, bool lent) {
    // Released after the lock: the last handle to a lent picture may call
    // back into its backend.
    detail::QueuedFrame displaced;
    {
        std::lock_guard lock(state_->mu);
        auto& s = *state_;
        if (!s.receiver_alive || s.ring.empty()) return false;
        detail::QueuedFrame incoming{std::move(frame), std::chrono::steady_clock::now(), lent};
        if (s.count == s.ring.size()) {
            // In a full ring the oldest slot is also the next free one. With 4 slots and head 1,
            // the new frame lands in slot 1 and head moves to 2, which makes slot 1 the newest.
            displaced = std::exchange(s.ring[s.head], std::move(incoming));
            s.head = (s.head + 1) % s.ring.size();
        } else {
            s.ring[(s.head + s.count) % s.ring.size()] = std::move(incoming);
            ++s.count;
        }
    }
    state_->ready.notify_one();
    return true;
}

bool FrameSender::receiver_alive() const {
    std::lock_guard lock(state_->mu);
    return state_->receiver_alive;
}

void FrameSender::mark_layout_changed() {
    std::lock_guard lock(state_->mu);
    state_->layout_changed = true;
}

FrameReceiver::FrameReceiver(std::shared_ptr<detail::FrameQueueState> state) : state_(std::move(state)) {
    // At most ring size - 1 frames are passed over at a time, so filling this list under the lock
    // does not allocate.
    if (state_) passed_over_.reserve(state_->ring.size());
}

FrameReceiver::~FrameReceiver() {
    if (!state_) return;
    std::vector<detail::QueuedFrame> queued;
    {
        std::lock_guard lock(state_->mu);
        state_->receiver_alive = false;
        // The queued frames' buffers go back to their pool (or backend) now.
        queued = std::move(state_->ring);
        state_->ring.clear();
        state_->count = 0;
    }
}

FrameReceiver::Received FrameReceiver::take_newest_until(std::chrono::steady_clock::time_point deadline) {
    Received out;
    std::unique_lock lock(state_->mu);
    auto& s = *state_;
    s.ready.wait_until(lock, deadline, [&] { return s.count > 0 || !s.sender_alive; });
    if (s.count == 0) {
        // Closing is reported only once the ring is empty, so frames queued before the sender went
        // away are still delivered.
        out.closed = !s.sender_alive;
        out.layout_changed = out.closed && s.layout_changed;
        return out;
    }
    out.passed_over = s.count - 1;
    // Empties the ring down to its newest frame: with 4 slots, head 2 and count 3, slots 2 and 3
    // are passed over and slot 0 is returned.
    for (; s.count > 1; --s.count) {
        passed_over_.push_back(std::exchange(s.ring[s.head], {}));
        s.head = (s.head + 1) % s.ring.size();
    }
    auto newest = std::exchange(s.ring[s.head], {});
    s.head = (s.head + 1) % s.ring.size();
    s.count = 0;
    lock.unlock();
    // Let go of after the lock, as in send.
    passed_over_.clear();
    out.frame = std::move(newest.frame);
    out.queued_at = newest.queued_at;
    out.lent = newest.lent;
    return out;
}

std::pair<FrameSender, FrameReceiver> make_frame_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::FrameQueueState>();
    // The ring's size is its capacity; with 0, send refuses each frame.
    state->ring.resize(capacity);
    return {FrameSender(state), FrameReceiver(state)};
}

}  // namespace ov::capture
