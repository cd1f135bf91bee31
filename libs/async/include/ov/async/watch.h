// A watch slot: one writer publishes the latest value, any number of readers
// see it and can wait for the next change. Readers never see a backlog, only
// the newest value. When the writer goes away, waiting readers wake and learn
// that no further value will come (a shutdown signal is a watch slot whose
// writer simply goes away).
//
//   auto [tx, rx] = ov::async::watch<Snapshot>(Snapshot{});
//   tx.send(next);
//   for (;;) {
//       const bool more = co_await rx.changed();  // bind first (GCC 12)
//       if (!more) break;
//       show(rx.get());
//   }
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "ov/async/detail/wait_list.h"

namespace ov::async {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    detail::Mutex mu;
    WaitList waiters{mu};
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 0;
};
}  // namespace detail

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
        std::lock_guard lock(state_->mu);
        seen_ = state_->version;
        ++state_->receivers;
    }
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { retain(); }
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) {
            release();
            state_ = other.state_;
            seen_ = other.seen_;
            retain();
        }
        return *this;
    }
    WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            seen_ = other.seen_;
        }
        return *this;
    }
    ~WatchReceiver() { release(); }

    // A copy of the current value; marks it seen.
    T get() {
        std::lock_guard lock(state_->mu);
        seen_ = state_->version;
        return state_->value;
    }

    // True when a value newer than the last one seen is there.
    bool has_changed() const {
        std::lock_guard lock(state_->mu);
        return state_->version != seen_;
    }

    // Waits for a value newer than the last one seen and marks it seen (read
    // it with `get`). False once the writer is gone with nothing new unseen,
    // or when this wait was cancelled.
    asio::awaitable<bool> changed() {
        auto s = state_;
        for (;;) {
            int outcome = 0;  // 0 wait, 1 changed, 2 ended
            {
                std::lock_guard lock(s->mu);
                if (s->version != seen_) {
                    seen_ = s->version;
                    outcome = 1;
                } else if (!s->sender_alive) {
                    outcome = 2;
                }
            }
            if (outcome != 0) co_return outcome == 1;
            const std::uint64_t seen = seen_;
            const bool woken = co_await s->waiters.wait(
                s, [raw = s.get(), seen] { return raw->version != seen || !raw->sender_alive; });
            if (!woken) co_return false;
        }
    }

    // Waits until the writer is gone (ignoring values); for shutdown signals.
    asio::awaitable<void> closed() {
        // The result is bound before it is tested: GCC 12 mishandles a
        // co_await inside a loop or if condition.
        for (;;) {
            const bool more = co_await changed();
            if (!more) co_return;
        }
    }

    bool sender_alive() const {
        std::lock_guard lock(state_->mu);
        return state_->sender_alive;
    }

private:
    void retain() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        ++state_->receivers;
    }
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            --state_->receivers;
        }
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { reset(); }

    // Publishes `value` and wakes every waiting reader.
    void send(T value) {
        std::lock_guard lock(state_->mu);
        state_->value = std::move(value);
        ++state_->version;
        state_->waiters.wake_all();
    }

    // Changes the value in place under the slot's lock.
    template <class Fn>
    void modify(Fn&& fn) {
        std::lock_guard lock(state_->mu);
        fn(state_->value);
        ++state_->version;
        state_->waiters.wake_all();
    }

    T get() const {
        std::lock_guard lock(state_->mu);
        return state_->value;
    }

    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mu);
        return state_->receivers;
    }

    // Goes away now: readers see the end once they have seen the last value.
    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            state_->sender_alive = false;
            state_->waiters.wake_all();
        }
        state_.reset();
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
struct Watch {
    WatchSender<T> tx;
    WatchReceiver<T> rx;
};

template <class T>
Watch<T> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchSender<T> tx(state);
    WatchReceiver<T> rx(state);
    return {std::move(tx), std::move(rx)};
}

}  // namespace ov::async
