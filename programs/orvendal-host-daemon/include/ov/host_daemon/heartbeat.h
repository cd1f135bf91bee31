// The device heartbeat: every period (first beat at once) the daemon tells
// the conductor that this enrolled device is alive. A 401 answer means the
// credential was withdrawn: it is removed and the install file tried again.
#pragma once

#include <asio/awaitable.hpp>
#include <string_view>

#include "ov/base/error.h"
#include "ov/host_daemon/daemon_env.h"

namespace ov::host_daemon::heartbeat {

inline constexpr std::string_view kHostVersion = "0.6.2";

// Blocking: one beat. Success also for a state without credential (nothing
// sent) and for every outcome of the 401 handling.
Status beat_once(DaemonEnv& env);

// The task: beats never overlap; a late tick fires at once and the next one
// is due a full period after it. Never returns.
asio::awaitable<void> run(DaemonEnv& env);

}  // namespace ov::host_daemon::heartbeat
