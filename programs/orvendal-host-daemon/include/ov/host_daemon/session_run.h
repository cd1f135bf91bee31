// The seam between the session manager and the brokered session: what one
// session is given and how it reports its phases. The real session (the
// broker) and the tests' fake sessions both have the shape of `SessionRun`.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ov/async/watch.h"
#include "ov/base/error.h"
#include "ov/host_daemon/agent_conn.h"
#include "ov/host_daemon/session_plan.h"
#include "ov/host_daemon/snapshot.h"
#include "ov/host_ipc/session_phase.h"

namespace ov::host_daemon::imp {

// Made by the session manager for each session; publishes {code, password,
// phase} into the status snapshot. Cheap to copy (the copies share one
// state), safe from any thread, never blocks or fails.
class PhaseCallback {
public:
    // `agent_uid` and `plan_owner`: the user of the session's agent and the
    // user the plan belongs to, carried by every snapshot it publishes.
    PhaseCallback(std::optional<std::string> code, std::string password,
                  std::shared_ptr<StatusPublisher> status,
                  std::optional<std::uint32_t> agent_uid = std::nullopt,
                  std::optional<std::uint32_t> plan_owner = std::nullopt);

    // The phase the session has reached. `assigned_code` is the code the
    // relay gave this host when it differs from the one asked for: from then
    // on it is the code shown, since it is the one a viewer must enter.
    // Publishes nothing once retired.
    void operator()(host_ipc::SessionPhase phase, std::optional<std::string> assigned_code = std::nullopt) const;

    // From its return on, no copy publishes anything: a session's tasks
    // report phases as they run down, and the manager's end status of the
    // session must stay the last word on it. A report under way when it is
    // called has been published by the time it returns.
    void retire() const;

    // True once the session has reported that a viewer paired.
    bool paired() const;

    // The code the session is shown under: the plan's, or the one the relay
    // assigned in its place.
    std::optional<std::string> code() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// One brokered session: owns the plan, the agent connection, the shutdown
// signal (whose writer never sends; it goes away when the manager discards
// the session) and the phase callback. Completes when the session is over;
// the manager may also abandon it at any wait, which must release the agent
// connection.
using SessionRun = std::function<asio::awaitable<Status>(selfinit::SessionPlan plan, agent_link::AgentConn agent,
                                                          async::WatchReceiver<bool> shutdown,
                                                          PhaseCallback phase)>;

}  // namespace ov::host_daemon::imp
