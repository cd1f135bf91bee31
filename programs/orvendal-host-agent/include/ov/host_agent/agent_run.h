// The agent from the permission checks to the end of its one daemon link:
// connect and hello, the settings cells and queues, the five worker threads,
// the first monitor list, the outbound and inbound tasks. One agent process
// serves one link and never reconnects.
#pragma once

#include <asio/awaitable.hpp>

#include "ov/base/error.h"
#include "ov/base/process_runner.h"
#include "ov/host_agent/agent_settings.h"
#include "ov/host_ipc/unix_socket.h"

namespace ov::host_agent {

struct RunOutcome {
    // The signal (SIGTERM, SIGINT, SIGHUP) that ended the agent; 0 when the
    // daemon link ended.
    int signal = 0;
};

// Connects (with the settings' retry) and exchanges the hello. Errors:
// "connect daemon agent socket: connect <path>: <system error>", the
// framing errors, "daemon rejected agent handshake: <answer>".
asio::awaitable<Result<host_ipc::UnixSocket>> link_to_daemon(const AgentSettings& settings);

// Returns once the link has ended (or a signal came); the worker threads are
// left running and end with the process. Before it returns, the local input
// block is lifted and any changed display mode is put back.
Result<RunOutcome> run(const AgentSettings& settings, ProcessRunner& runner);

}  // namespace ov::host_agent
