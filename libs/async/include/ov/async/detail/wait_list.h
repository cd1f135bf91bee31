// The waiting side of every primitive in this folder: a list of suspended
// coroutines guarded by the owner's mutex. A waiter is registered and its
// condition checked under that one lock, so a wake-up between the check and
// the suspension cannot be lost. Completions are posted to the waiter's own
// executor, never run inline, and only once the owner's lock is released:
// posting to an executor that is shutting down destroys the waiting
// coroutine on the spot, and that coroutine may itself hold the primitive.
//
// A waiter whose coroutine carries a cancellation slot (a task spawned with
// `ov::async::spawn`, or any operation bound to a slot) completes with
// `false` when cancelled; callers treat that like the end of the primitive.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ov::async::detail {

// The lock of a primitive. Wake-ups taken while it is held are delivered by
// `unlock`, after the lock is free; it serves std::lock_guard, std::unique_lock
// and std::condition_variable_any alike.
class Mutex {
public:
    void lock() { mu_.lock(); }
    bool try_lock() { return mu_.try_lock(); }
    void unlock() {
        if (deferred_.empty()) {
            mu_.unlock();
            return;
        }
        auto deferred = std::move(deferred_);
        deferred_.clear();
        mu_.unlock();
        for (auto& fn : deferred) fn();
    }
    // With the lock held.
    void defer(std::move_only_function<void()> fn) { deferred_.push_back(std::move(fn)); }

private:
    std::mutex mu_;
    std::vector<std::move_only_function<void()>> deferred_;
};

class WaitList {
public:
    explicit WaitList(Mutex& mu) : mu_(mu) {}
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    // Suspends until woken while `ready()` is false; resumes at once when it
    // already holds. `owner` keeps the primitive alive for a cancellation that
    // arrives later. Yields true when woken (the caller re-checks), false when
    // cancelled.
    template <class Ready>
    auto wait(std::shared_ptr<void> owner, Ready ready) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
            [this, owner = std::move(owner), ready = std::move(ready)](auto handler) mutable {
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto ex = asio::get_associated_executor(handler);
                std::unique_lock lock(mu_);
                if (ready()) {
                    lock.unlock();
                    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
                    return;
                }
                const std::uint64_t id = ++next_id_;
                waiters_.push_back(Entry{
                    id, [h = std::move(handler), ex, slot](bool woken) mutable {
                        asio::post(ex, [h = std::move(h), slot, woken]() mutable {
                            if (slot.is_connected()) slot.clear();
                            std::move(h)(woken);
                        });
                    }});
                if (slot.is_connected()) {
                    std::weak_ptr<void> weak = owner;
                    slot.assign([this, weak, id](asio::cancellation_type) {
                        auto alive = weak.lock();
                        if (!alive) return;
                        std::lock_guard guard(mu_);
                        cancel_locked(id);
                    });
                }
            },
            asio::use_awaitable);
    }

    // Both with the owner's mutex held; the waiters resume after it is
    // released.
    void wake_all() {
        auto woken = std::move(waiters_);
        waiters_.clear();
        for (auto& w : woken) deliver(std::move(w), true);
    }
    void wake_one() {
        if (waiters_.empty()) return;
        auto w = std::move(waiters_.front());
        waiters_.erase(waiters_.begin());
        deliver(std::move(w), true);
    }
    bool empty() const { return waiters_.empty(); }

private:
    struct Entry {
        std::uint64_t id;
        std::move_only_function<void(bool)> fire;
    };

    void cancel_locked(std::uint64_t id) {
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->id == id) {
                auto w = std::move(*it);
                waiters_.erase(it);
                deliver(std::move(w), false);
                return;
            }
        }
    }

    void deliver(Entry w, bool woken) {
        mu_.defer([fire = std::move(w.fire), woken]() mutable { fire(woken); });
    }

    Mutex& mu_;
    std::uint64_t next_id_ = 0;
    std::vector<Entry> waiters_;
};

}  // namespace ov::async::detail
