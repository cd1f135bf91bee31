// The daemon's start-up: provisioning from the install file, the heartbeat,
// the shared objects, the two sockets, then the session manager.
#pragma once

#include <unistd.h>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <filesystem>
#include <string_view>

#include "ov/base/error.h"
#include "ov/host_daemon/daemon_env.h"
#include "ov/host_daemon/peer_access.h"
#include "ov/host_daemon/session_run.h"

namespace ov::host_daemon::imp {

// Returns only when it cannot start: a system folder that another user owns
// or may write ("system folder <path> is owned by uid N with mode M; ..."),
// or a socket that cannot be bound ("bind ui socket <path>: <error>" or
// "bind agent socket <path>: <error>"). An abort ends it at its next wait.
// What it started (the heartbeat, the UI listener with its connections, the
// session manager with its session) has ended by the time it returns.
asio::awaitable<Status> run(DaemonEnv& env, PeerAccess& access, SessionRun run_session);

// Creates the run folder (0755) unless it is there, refuses one that belongs
// to a user other than `owner` or root, sets its mode to 0755, removes a
// socket left by an earlier run, binds and listens, and opens the socket
// file to every local user (the peer checks guard it). `what` is "ui" or
// "agent", for the error text.
Result<asio::local::stream_protocol::acceptor> bind_socket(const asio::any_io_executor& executor,
                                                           const std::filesystem::path& path,
                                                           std::string_view what, uid_t owner = ::geteuid());

// The session run of a daemon built without the broker: holds the agent
// until it leaves (the agent's bytes are discarded), then ends with an error.
SessionRun unbrokered_session();

// Periods that tests of the real program shorten: OV_HEARTBEAT_PERIOD_MS.
Periods periods_from_env(const platform::machine::MachineInfo& machine);

}  // namespace ov::host_daemon::imp
