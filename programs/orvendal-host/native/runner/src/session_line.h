// The runners of one application take their sessions one after another. A
// start makes its runner before it aborts the one it replaces, and both
// would reach the relay side by side: the new registration, asking for the
// code the old session holds, would get another one while the old
// connection still stood. So a runner's session begins only once its
// runner is the newest and no other runner's session is still running (has
// not come back from its teardown), or after a limit, past which a teardown
// that hangs no longer holds the next session back (it let go of its relay
// connection first thing).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>

#include "ov/async/watch.h"

namespace ov::host_lib::detail {

class SessionLine {
public:
    // A session of a runner in progress; its end lets the next begin.
    class Turn {
    public:
        Turn() = default;
        Turn(SessionLine* line, std::uint64_t runner) : line_(line), runner_(runner) {}
        Turn(Turn&& other) noexcept : line_(std::exchange(other.line_, nullptr)), runner_(other.runner_) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (line_) line_->ended(runner_);
        }

    private:
        SessionLine* line_ = nullptr;
        std::uint64_t runner_ = 0;
    };

    // A new runner, newer than every one before it.
    std::uint64_t join();
    // The runner has ended; what it held goes with it.
    void leave(std::uint64_t runner);
    // Waits for the runner's turn (until `limit` at most, or the stop), then
    // holds it. The line must outlive the turn.
    asio::awaitable<Turn> take_turn(std::uint64_t runner, std::chrono::milliseconds limit,
                                    std::stop_token stop);

private:
    bool clear_for(std::uint64_t runner) const;  // under mu_
    void ended(std::uint64_t runner);
    void changed();  // under mu_

    mutable std::mutex mu_;
    std::map<std::uint64_t, bool> in_session_;  // by runner, oldest first
    std::uint64_t next_ = 0;
    std::uint64_t version_ = 0;  // of the changes, told to the waiting runners
    async::WatchSender<std::uint64_t> changes_ = async::watch<std::uint64_t>(0).tx;
};

}  // namespace ov::host_lib::detail
