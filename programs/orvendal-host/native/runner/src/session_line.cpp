/*
 * Makes the sessions of successive in-process runners take turns. A runner joins for a number,
 * waits in take_turn before a session, and leaves when it is done. Joining, leaving and ending a
 * session each publish a change, which wakes the waiting runners to look again. The wait is
 * bounded: past the limit a session starts beside the earlier one.
 */
#include "session_line.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ov/async/first_of.h"
#include "ov/base/log.h"

namespace ov::host_lib::detail {

namespace {

const ov::log::Target kLog{"orvendal_host_lib"};

asio::awaitable<void> until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> next_change(async::WatchReceiver<std::uint64_t>& changes) {
    const bool more = co_await changes.changed();  // bound first (GCC 12)
    (void)more;
}

}  // namespace

std::uint64_t SessionLine::join() {
    std::lock_guard lock(mu_);
    const auto runner = next_++;
    in_session_[runner] = false;
    changed();
    return runner;
}

void SessionLine::leave(std::uint64_t runner) {
    std::lock_guard lock(mu_);
    in_session_.erase(runner);
    changed();
}

void SessionLine::ended(std::uint64_t runner) {
    std::lock_guard lock(mu_);
    // Looked up rather than indexed, so a runner that has already left is not put back in the
    // line.
    if (auto it = in_session_.find(runner); it != in_session_.end()) it->second = false;
    changed();
}

void SessionLine::changed() {
    // Callers hold mu_, so versions go out in rising order.
    changes_.send(++version_);
}

bool SessionLine::clear_for(std::uint64_t runner) const {
    // Numbers rise, so the last key is the newest runner. With 0 in session and 1 joined, 1 waits
    // for 0 to end, while 0 is no longer clear for another session.
    if (in_session_.empty() || in_session_.rbegin()->first != runner) return false;
    for (const auto& [other, running] : in_session_)
        if (other != runner && running) return false;
    return true;
}

asio::awaitable<SessionLine::Turn> SessionLine::take_turn(std::uint64_t runner,
                                                          std::chrono::milliseconds limit,
                                                          std::stop_token stop) {
    // Fixed once, so repeated changes cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Subscribed before each look, so that a change made after it is seen.
    auto changes = changes_.subscribe();
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (stop.stop_requested()) co_return Turn{};
            const bool clear = clear_for(runner);
            if (clear || std::chrono::steady_clock::now() >= deadline) {
                if (!clear)
                    kLog.warn("in-process: an earlier session is still ending; starting beside it",
                              "waited_ms", limit.count());
                // Marked under the lock that covered the check, so no runner can join or look in
                // between.
                if (auto it = in_session_.find(runner); it != in_session_.end()) it->second = true;
                co_return Turn(this, runner);
            }
        }
        (void)co_await async::first_of(next_change(changes), until(deadline));
    }
}

}  // namespace ov::host_lib::detail
