// What a start hands to a runner that hosts sessions inside this process,
// and what such a runner reports back while a session runs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ov/conductor_client/uuid.h"
#include "ov/host_lib/task_handle.h"
#include "ov/proto/session_code.h"

namespace ov::host_lib {

// The enrolled device under which a ticket-mode session registers.
struct ConfiguredIdentity {
    std::optional<std::string> machine_fingerprint;
    std::optional<std::string> code_mode_access;
    conductor_client::Uuid device_id;
};

// The session's own reports, and the runner's between two sessions.
struct RunnerReport {
    enum class Kind { Connecting, Registered, ViewerConnected, Reconnecting, Error };
    Kind kind = Kind::Connecting;
    std::optional<proto::SessionCode> code;
    // Error only: why the session failed, as the page is told it.
    std::optional<std::string> message;
};

struct InProcessParams {
    std::string relay_addr;  // "host:port" as the conductor gave it
    std::optional<std::array<std::uint8_t, 32>> relay_fingerprint;
    std::optional<proto::SessionCode> desired_code;
    std::optional<std::string> password;
    std::optional<ConfiguredIdentity> identity;  // ticket mode only
    bool allow_audio = true;
};

using RunnerStatus = std::function<void(const RunnerReport&)>;

// Starts a runner that hosts one session after another until aborted and
// returns at once; `status` is safe to call from any thread.
using InProcessRunner = std::function<TaskHandle(InProcessParams params, RunnerStatus status)>;

}  // namespace ov::host_lib
