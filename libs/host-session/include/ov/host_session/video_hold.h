// Whether the viewer's path can take another picture now. The session's
// writer holds it while the send path is full; the capture loop then encodes
// nothing, and once released it encodes the newest picture it has, so what
// it sends is the screen as it is then rather than as it was when the path
// filled up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ov::host_session {

class VideoHold {
public:
    void set(bool held) {
        {
            std::lock_guard lock(mu_);
            if (held_ == held) return;
            held_ = held;
        }
        if (!held) released_.notify_all();
    }

    bool held() const {
        std::lock_guard lock(mu_);
        return held_;
    }

    // Waits while held, at most `limit`; true once released.
    bool wait_released(std::chrono::milliseconds limit) const {
        std::unique_lock lock(mu_);
        return released_.wait_for(lock, limit, [&] { return !held_; });
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable released_;
    bool held_ = false;
};

}  // namespace ov::host_session
