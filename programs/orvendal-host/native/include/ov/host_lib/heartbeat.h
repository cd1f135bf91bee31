// The device heartbeat of a ticket-mode session: one beat at once, then one
// per period, whatever the outcome of the previous one, until aborted.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ov/host_lib/clock.h"

namespace ov::host_lib {

// The application's version, sent with every beat.
inline constexpr std::string_view kHostVersion = "0.6.2";

struct HeartbeatOptions {
    std::chrono::milliseconds period{45000};
    std::chrono::milliseconds request_timeout{15000};
};

// Owns the running task; abort() (or dropping the handle) ends it and
// abandons a beat in flight without a warning.
class HeartbeatHandle {
public:
    HeartbeatHandle() = default;
    explicit HeartbeatHandle(std::jthread thread) : thread_(std::move(thread)) {}
    void abort() { thread_.request_stop(); }
    bool joinable() const { return thread_.joinable(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::jthread thread_;
};

// The credential of each beat, asked afresh before it: a credential the
// conductor rotated is beaten with from the next beat on. None skips the
// beat (the identity it beat for is gone, and the heartbeat with it).
using CredentialSource = std::function<std::optional<std::string>()>;

// Starts the task and returns at once. `clock` must outlive the handle.
HeartbeatHandle spawn_device_heartbeat(std::string base_url, CredentialSource credential, Clock& clock,
                                       HeartbeatOptions options = {});
// With a credential that never changes.
HeartbeatHandle spawn_device_heartbeat(std::string base_url, std::string credential, Clock& clock,
                                       HeartbeatOptions options = {});

}  // namespace ov::host_lib
