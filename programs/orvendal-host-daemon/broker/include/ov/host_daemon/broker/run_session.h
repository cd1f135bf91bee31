// One brokered session: connect and register with the relay, wait for the
// viewer, derive the keys, start the session's tasks and run until the first
// of the five main tasks ends or the shutdown signal fires; then ask the
// agent to restore the host's local state.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "ov/base/error.h"
#include "ov/host_daemon/broker/input_router.h"
#include "ov/host_daemon/session_run.h"
#include "ov/platform/system/system_actions.h"
#include "ov/transport/p2p_probe.h"

namespace ov::host_daemon::broker {

// What every session of this daemon shares.
struct BrokerEnv {
    platform::system::SystemActions* system = nullptr;  // the input router's root actions
    std::string display_name;                           // sent in RegisterHost
    std::string host_fingerprint;
    transport::ProbeOptions probe{};  // only tests shorten it
    std::chrono::milliseconds root_action_limit = kRootActionLimit;  // and this
    // The agent writer merges queued pointer moves; only the flood
    // benchmark's reference turns it off.
    bool coalesce_moves = true;
};

// Success once the session ran and ended, or when the shutdown signal fired
// before a viewer paired; an error only when the session never reached its
// tasks.
asio::awaitable<Status> run_session(selfinit::SessionPlan plan, agent_link::AgentConn agent,
                                    async::WatchReceiver<bool> shutdown, imp::PhaseCallback phase, BrokerEnv env);

// The session manager's seam, bound to `env`.
imp::SessionRun session_run(BrokerEnv env);

}  // namespace ov::host_daemon::broker
