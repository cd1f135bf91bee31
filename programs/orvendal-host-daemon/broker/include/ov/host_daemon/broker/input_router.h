// The input router: the viewer's input events, one at a time, to the agent
// (inside inject_input) or, for host-control commands, to the matching agent
// command or a root action. Nothing goes back to the viewer. A root action's
// tool is started and left to run: the router never waits for it. While it
// runs, the same action asked for again starts nothing: it is already under
// way, and the daemon's children and threads stay as few as the actions.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "ov/async/channel.h"
#include "ov/host_engine/session_inputs.h"
#include "ov/host_ipc/agent_bound.h"
#include "ov/platform/system/system_actions.h"
#include "ov/proto/input_event.h"

namespace ov::host_daemon::broker {

// A restart, shut-down or log-off tool still running after this long is
// taken to hang.
inline constexpr std::chrono::milliseconds kRootActionLimit{30'000};

struct InputRouterInputs {
    async::Receiver<proto::InputEvent> input;  // from the relay reader, 64
    async::Sender<host_ipc::AgentBound> agent;
    std::uint32_t agent_uid = 0;  // whose graphical session a logoff ends
    host_engine::SessionPolicy policy;
    platform::system::SystemActions* system = nullptr;  // restart, shut down, log off
    // How long a root action's tool may run before it is killed.
    std::chrono::milliseconds root_action_limit = kRootActionLimit;
};

// Ends once the input queue has closed and been drained. A closed agent
// queue does not end it: it keeps draining so the relay reader never waits
// on it.
asio::awaitable<void> input_router(InputRouterInputs inputs);

}  // namespace ov::host_daemon::broker
