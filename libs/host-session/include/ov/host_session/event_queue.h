// The owner's bounded event queue: the capture and cursor loops send into it
// with a blocking send (their only back-pressure), the owner's writer drains
// it. A send fails only once the receiver is gone; the receiver sees the end
// once every sender is gone and the queue is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ov/base/error.h"
#include "ov/host_ipc/agent_event.h"

namespace ov::host_session {

namespace detail {
template <class T>
struct BoundedQueueState {
    explicit BoundedQueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mu;
    std::condition_variable not_full;
    std::condition_variable not_empty;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class BoundedSender {
public:
    explicit BoundedSender(std::shared_ptr<detail::BoundedQueueState<T>> state) : state_(std::move(state)) {}
    BoundedSender(const BoundedSender& other) : state_(other.state_) { add_sender(); }
    BoundedSender& operator=(const BoundedSender& other) {
        if (this != &other) {
            release();
            state_ = other.state_;
            add_sender();
        }
        return *this;
    }
    BoundedSender(BoundedSender&& other) noexcept : state_(std::move(other.state_)) {}
    BoundedSender& operator=(BoundedSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~BoundedSender() { release(); }

    // Waits while the queue is full; fails only when the receiver is gone
    // (the value is dropped).
    Status send(T value) const {
        if (!state_) return fail("event queue closed");
        std::unique_lock lock(state_->mu);
        state_->not_full.wait(lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
        if (!state_->receiver_alive) return fail("event queue closed");
        state_->items.push_back(std::move(value));
        lock.unlock();
        state_->not_empty.notify_one();
        return {};
    }

    // Queues the value only when that needs no wait; a full queue or a gone
    // receiver drops it.
    bool try_send(T value) const {
        if (!state_) return false;
        std::unique_lock lock(state_->mu);
        if (!state_->receiver_alive || state_->items.size() >= state_->capacity) return false;
        state_->items.push_back(std::move(value));
        lock.unlock();
        state_->not_empty.notify_one();
        return true;
    }

private:
    void add_sender() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            --state_->senders;
        }
        state_->not_empty.notify_all();
        state_.reset();
    }
    std::shared_ptr<detail::BoundedQueueState<T>> state_;
};

template <class T>
class BoundedReceiver {
public:
    explicit BoundedReceiver(std::shared_ptr<detail::BoundedQueueState<T>> state) : state_(std::move(state)) {}
    BoundedReceiver(BoundedReceiver&&) noexcept = default;
    BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~BoundedReceiver() { close(); }

    struct Received {
        std::optional<T> value;
        bool ended = false;  // every sender gone, nothing left
    };

    // The next value; nothing once every sender is gone and the queue is empty.
    std::optional<T> receive() { return receive_until(std::chrono::steady_clock::time_point::max()).value; }

    // As receive(), giving up at `deadline` (value absent, ended false).
    Received receive_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(state_->mu);
        auto ready = [&] { return !state_->items.empty() || state_->senders == 0; };
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            state_->not_empty.wait(lock, ready);
        } else if (!state_->not_empty.wait_until(lock, deadline, ready)) {
            return {};
        }
        if (state_->items.empty()) return {.value = std::nullopt, .ended = true};
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        lock.unlock();
        state_->not_full.notify_one();
        return {.value = std::move(value), .ended = false};
    }

    // Ends the queue for the senders: their waiting and later sends fail.
    // What is still queued is dropped.
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            state_->receiver_alive = false;
            state_->items.clear();
        }
        state_->not_full.notify_all();
        state_.reset();
    }

private:
    std::shared_ptr<detail::BoundedQueueState<T>> state_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::BoundedQueueState<T>>(capacity);
    return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

using AgentEventSender = BoundedSender<host_ipc::AgentEvent>;
using AgentEventReceiver = BoundedReceiver<host_ipc::AgentEvent>;

// The capture agent's queue holds 8 events.
inline constexpr std::size_t kAgentEventQueueCapacity = 8;

inline std::pair<AgentEventSender, AgentEventReceiver> make_agent_event_queue(
    std::size_t capacity = kAgentEventQueueCapacity) {
    return make_bounded_queue<host_ipc::AgentEvent>(capacity);
}

}  // namespace ov::host_session
