// A one-shot hand-over: one value, from one sender to one receiver. The
// receiver learns when the sender went away without sending.
//
//   auto [tx, rx] = ov::async::oneshot<QuicStream>();
//   tx.send(std::move(stream));           // false: nobody waits any more
//   if (auto s = co_await rx.wait()) ...  // nullopt: the sender is gone
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ov/async/detail/wait_list.h"

namespace ov::async {

namespace detail {
template <class T>
struct OneShotState {
    detail::Mutex mu;
    WaitList waiters{mu};
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool taken = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotSender() { reset(); }

    // Hands the value over; false (the value is dropped) when the receiver is
    // gone or a value was already sent. The sender is spent either way.
    bool send(T value) {
        auto s = std::move(state_);
        if (!s) return false;
        std::lock_guard lock(s->mu);
        s->sender_alive = false;
        s->waiters.wake_all();
        if (!s->receiver_alive) return false;
        s->value.emplace(std::move(value));
        return true;
    }

    // True while a receiver may still take a value.
    bool receiver_alive() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mu);
        return state_->receiver_alive;
    }

    void reset() {
        auto s = std::move(state_);
        if (!s) return;
        std::lock_guard lock(s->mu);
        s->sender_alive = false;
        s->waiters.wake_all();
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotReceiver() { reset(); }

    // The value once sent; nullopt when the sender went away without one (or
    // when this wait was cancelled).
    asio::awaitable<std::optional<T>> wait() {
        auto s = state_;
        if (!s) co_return std::nullopt;
        for (;;) {
            std::optional<T> value;
            bool ended = false;
            {
                std::lock_guard lock(s->mu);
                if (s->value) {
                    value = std::move(s->value);
                    s->value.reset();
                    s->taken = true;
                } else if (!s->sender_alive) {
                    ended = true;
                }
            }
            if (value || ended) co_return value;
            const bool woken =
                co_await s->waiters.wait(s, [raw = s.get()] { return raw->value.has_value() || !raw->sender_alive; });
            if (!woken) co_return std::nullopt;
        }
    }

    // The value if it has been sent already.
    std::optional<T> try_take() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mu);
        auto value = std::move(state_->value);
        state_->value.reset();
        return value;
    }

    void reset() {
        if (!state_) return;
        std::optional<T> dropped;
        {
            std::lock_guard lock(state_->mu);
            state_->receiver_alive = false;
            dropped = std::move(state_->value);
            state_->value.reset();
        }
        state_.reset();
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
struct OneShot {
    OneShotSender<T> tx;
    OneShotReceiver<T> rx;
};

template <class T>
OneShot<T> oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace ov::async
