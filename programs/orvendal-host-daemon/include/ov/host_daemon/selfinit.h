// The daemon's own session plan: an enrolled daemon asks the conductor for a
// relay ticket and builds the plan itself, with a pairing password that it
// mints once and keeps.
#pragma once

#include <optional>
#include <string>

#include "ov/host_daemon/daemon_env.h"
#include "ov/host_daemon/session_plan.h"

namespace ov::host_daemon::selfinit {

// Blocking (the conductor call). No plan when the state cannot be read, holds
// no credential, or the conductor cannot be reached or refuses; every
// problem but the first two is logged.
std::optional<SessionPlan> try_self_init(DaemonEnv& env);

// The nine digits of a raw public id when it has exactly nine, else none.
std::optional<std::string> desired_code_from(const std::optional<std::string>& public_id_raw);

}  // namespace ov::host_daemon::selfinit
