/*
 * Hands blocks from one sender to one receiver through shared state that lives until both ends let
 * go. One mutex guards the deque and the two gone flags, and only the receiver waits on the
 * condition variable. Each end sets its own flag when it closes, which is how the other learns of
 * it.
 */
#include "ov/audio/block_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ov::audio {

namespace detail {
struct BlockQueueState {
    explicit BlockQueueState(std::size_t cap) : capacity(cap) {}
    std::mutex mu;
    std::condition_variable cv;
    std::deque<SampleBlock> blocks;
    const std::size_t capacity;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

std::pair<BlockSender, BlockReceiver> make_block_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::BlockQueueState>(capacity);
    return {BlockSender(state), BlockReceiver(state)};
}

BlockSender::~BlockSender() { close(); }

BlockSender& BlockSender::operator=(BlockSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

void BlockSender::close() {
    // A moved-from sender holds no state, so destroying it does not end the queue its successor
    // still feeds.
    if (!state_) return;
    {
        std::lock_guard lock(state_->mu);
        state_->sender_gone = true;
    }
    state_->cv.notify_all();
    state_.reset();
}

bool BlockSender::try_send(SampleBlock block) {
    if (!state_) return false;
    {
        std::lock_guard lock(state_->mu);
        if (state_->receiver_gone || state_->blocks.size() >= state_->capacity) return false;
        state_->blocks.push_back(std::move(block));
    }
    state_->cv.notify_one();
    return true;
}

BlockReceiver::~BlockReceiver() { close(); }

BlockReceiver& BlockReceiver::operator=(BlockReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

void BlockReceiver::close() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mu);
        state_->receiver_gone = true;
        // With the flag set under the same lock, no later send can refill the deque, even while
        // the sender keeps the state alive.
        state_->blocks.clear();
    }
    state_.reset();
}

BlockReceiver::Received BlockReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return {Outcome::closed, {}};
    std::unique_lock lock(state_->mu);
    bool ready = state_->cv.wait_until(lock, deadline,
                                       [&] { return !state_->blocks.empty() || state_->sender_gone; });
    // Looked at before the wait's result, so queued blocks still go out after the sender has gone.
    // With none left, a true predicate can only mean closed.
    if (!state_->blocks.empty()) {
        SampleBlock block = std::move(state_->blocks.front());
        state_->blocks.pop_front();
        return {Outcome::block, std::move(block)};
    }
    return {ready ? Outcome::closed : Outcome::timed_out, {}};
}

}  // namespace ov::audio
