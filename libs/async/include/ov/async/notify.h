// A wake-up notification. `notify_one` wakes one waiting task, or, when none
// waits, leaves a single permit that the next `notified` takes at once, so a
// wake-up sent just before the wait is not lost. `notify_waiters` wakes every
// task waiting now and leaves no permit.
//
// Share it by `std::shared_ptr<Notify>` (it is neither copied nor moved).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ov/async/detail/wait_list.h"

namespace ov::async {

class Notify : public std::enable_shared_from_this<Notify> {
public:
    static std::shared_ptr<Notify> create() { return std::shared_ptr<Notify>(new Notify()); }
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one() {
        std::lock_guard lock(mu_);
        permit_ = true;
        waiters_.wake_one();
    }

    void notify_waiters() {
        std::lock_guard lock(mu_);
        ++epoch_;
        waiters_.wake_all();
    }

    // Returns once notified (or when this wait was cancelled).
    asio::awaitable<void> notified() {
        auto self = shared_from_this();
        std::uint64_t start;
        {
            std::lock_guard lock(mu_);
            start = epoch_;
        }
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (permit_) {
                    permit_ = false;
                    break;
                }
                if (epoch_ != start) break;
            }
            const bool woken = co_await waiters_.wait(self, [this, start] { return permit_ || epoch_ != start; });
            if (!woken) break;
        }
    }

private:
    Notify() = default;

    detail::Mutex mu_;
    detail::WaitList waiters_{mu_};
    bool permit_ = false;
    std::uint64_t epoch_ = 0;
};

}  // namespace ov::async
