// Queues between tasks (and between threads and tasks): a bounded queue whose
// senders wait while it is full, and an unbounded one. Senders are copied
// freely; the queue ends for the receiver once every sender is gone and what
// they queued has been read. Once the receiver is gone every send fails and
// the value is dropped, which is how a producer learns that its consumer has
// ended.
//
//   auto [tx, rx] = ov::async::bounded<AgentBound>(64);
//   co_await tx.send(cmd);                 // false: the reader has ended
//   while (auto cmd = co_await rx.recv())  // nullopt: every sender has ended
//       ...
//
// Every operation is safe from any thread; the `_blocking` forms serve plain
// threads and must not be called from a coroutine.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ov/async/detail/wait_list.h"

namespace ov::async {

enum class TrySend { sent, full, closed };

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    detail::Mutex mu;
    WaitList readers{mu};
    WaitList writers{mu};
    std::condition_variable_any readable;
    std::condition_variable_any writable;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool accepting = true;  // false once the receiver closed or went away

    bool has_room() const { return items.size() < capacity; }
    // With `mu` held, after anything a waiter may be waiting for.
    void wake_readers() {
        readers.wake_all();
        readable.notify_all();
    }
    void wake_writers() {
        writers.wake_all();
        writable.notify_all();
    }
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) { retain(); }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            reset();
            state_ = other.state_;
            retain();
        }
        return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { reset(); }

    // Queues `value`, waiting while the queue is full. False when the receiver
    // is gone (or this wait was cancelled); the value is dropped then.
    asio::awaitable<bool> send(T value) {
        auto s = state_;
        if (!s) co_return false;
        for (;;) {
            bool done = false;
            bool sent = false;
            {
                std::lock_guard lock(s->mu);
                if (!s->accepting) {
                    done = true;
                } else if (s->has_room()) {
                    s->items.push_back(std::move(value));
                    s->wake_readers();
                    done = sent = true;
                }
            }
            if (done) co_return sent;
            const bool woken =
                co_await s->writers.wait(s, [raw = s.get()] { return !raw->accepting || raw->has_room(); });
            if (!woken) co_return false;
        }
    }

    // Queues `value` only when there is room now.
    TrySend try_send(T value) {
        if (!state_) return TrySend::closed;
        std::lock_guard lock(state_->mu);
        if (!state_->accepting) return TrySend::closed;
        if (!state_->has_room()) return TrySend::full;
        state_->items.push_back(std::move(value));
        state_->wake_readers();
        return TrySend::sent;
    }

    // For plain threads: waits on the calling thread while the queue is full.
    bool send_blocking(T value) {
        if (!state_) return false;
        std::unique_lock lock(state_->mu);
        state_->writable.wait(lock, [&] { return !state_->accepting || state_->has_room(); });
        if (!state_->accepting) return false;
        state_->items.push_back(std::move(value));
        state_->wake_readers();
        return true;
    }

    // True once the receiver has closed the queue or gone away.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mu);
        return !state_->accepting;
    }

    // Gives up this handle now rather than at destruction.
    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            if (--state_->senders == 0) state_->wake_readers();
        }
        state_.reset();
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    void retain() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        ++state_->senders;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    // The next value; nullopt once every sender is gone and the queue is
    // drained (or when this wait was cancelled).
    asio::awaitable<std::optional<T>> recv() {
        auto s = state_;
        if (!s) co_return std::nullopt;
        for (;;) {
            std::optional<T> value;
            bool ended = false;
            {
                std::lock_guard lock(s->mu);
                if (!s->items.empty()) {
                    value.emplace(std::move(s->items.front()));
                    s->items.pop_front();
                    s->wake_writers();
                } else if (s->senders == 0) {
                    ended = true;
                }
            }
            if (value || ended) co_return value;
            const bool woken =
                co_await s->readers.wait(s, [raw = s.get()] { return !raw->items.empty() || raw->senders == 0; });
            if (!woken) co_return std::nullopt;
        }
    }

    // Waits until a value is queued or the queue has ended, without taking
    // anything: true then, false when this wait was cancelled. Safe to race
    // against other waits, since a cancelled readiness wait loses nothing.
    asio::awaitable<bool> ready() {
        auto s = state_;
        if (!s) co_return true;
        for (;;) {
            {
                std::lock_guard lock(s->mu);
                if (!s->items.empty() || s->senders == 0) co_return true;
            }
            const bool woken =
                co_await s->readers.wait(s, [raw = s.get()] { return !raw->items.empty() || raw->senders == 0; });
            if (!woken) co_return false;
        }
    }

    // A value queued now, if any.
    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mu);
        return pop_locked();
    }

    // For plain threads: waits on the calling thread, at most `timeout`.
    // nullopt on timeout or at the end of the queue (see `ended()`).
    std::optional<T> recv_blocking_for(std::chrono::milliseconds timeout) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mu);
        state_->readable.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
        return pop_locked();
    }
    std::optional<T> recv_blocking() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mu);
        state_->readable.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // True when every sender is gone and nothing is left to read.
    bool ended() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mu);
        return state_->senders == 0 && state_->items.empty();
    }

    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mu);
        return state_->items.size();
    }

    // Refuses further sends; what is queued can still be read.
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        state_->accepting = false;
        state_->wake_writers();
    }

    // Gives up the queue: waiting and later senders fail, queued values are
    // dropped.
    void reset() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mu);
            state_->accepting = false;
            dropped.swap(state_->items);
            state_->wake_writers();
        }
        state_.reset();
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    std::optional<T> pop_locked() {
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> value(std::move(state_->items.front()));
        state_->items.pop_front();
        state_->wake_writers();
        return value;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
    Sender<T> tx;
    Receiver<T> rx;
};

// A queue holding at most `capacity` values (at least 1).
template <class T>
Channel<T> bounded(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
Channel<T> unbounded() {
    return bounded<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace ov::async
