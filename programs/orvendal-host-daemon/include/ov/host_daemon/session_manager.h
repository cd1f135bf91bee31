// The daemon's main loop: agent connections and session plans into brokered
// sessions, one at a time, for the life of the process. While a session runs
// it keeps accepting, and a newer agent that completes its handshake
// replaces the session at once. An agent is served only while its user is
// root or the console user: when the console seam reports a change after
// which it is neither, the agent is closed and its session ended. The same
// holds for the user whose application stored the plan a session runs; that
// user's stored plan is dropped on such a change, and is never handed to an
// agent while that user is neither.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "ov/async/notify.h"
#include "ov/host_daemon/agent_link.h"
#include "ov/host_daemon/daemon_env.h"
#include "ov/host_daemon/peer_access.h"
#include "ov/host_daemon/plan_slot.h"
#include "ov/host_daemon/session_run.h"
#include "ov/host_daemon/snapshot.h"

namespace ov::host_daemon::imp {

struct ManagerParts {
    agent_link::Listener* listener = nullptr;
    DaemonEnv* env = nullptr;
    PeerAccess* access = nullptr;
    std::shared_ptr<StatusPublisher> status;
    std::shared_ptr<async::Notify> wake;
    std::shared_ptr<PlanSlot> plan;
    SessionRun run_session;
};

// Never returns (an abort ends it at its next wait, and the session it was
// running with it). The loop runs on a strand of its own, whatever executor
// it is awaited on.
asio::awaitable<void> run_session_manager(ManagerParts parts);

}  // namespace ov::host_daemon::imp
