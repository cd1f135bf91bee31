// The agent's only reader of the daemon link: reads one command at a time
// and applies it before reading the next. Its end (the daemon closed the
// link, the socket failed, or a command did not decode) is the end of the
// agent: it raises the stop flag and puts back the display mode.
#pragma once

#include <asio/awaitable.hpp>

#include "ov/base/error.h"
#include "ov/host_agent/command_dispatch.h"
#include "ov/host_ipc/agent_bound.h"
#include "ov/host_ipc/unix_socket.h"

namespace ov::host_agent {

// One command, with read_framed's errors. A body that does not decode is
// "json decode: ..." and is logged first with the kind it named (never the
// body: a command may carry file contents).
asio::awaitable<Result<host_ipc::AgentBound>> read_command(host_ipc::UnixSocket& socket);

// Runs until the first failed read, then takes the end steps. Gives the
// error that ended the loop.
asio::awaitable<Error> inbound_task(host_ipc::UnixSocket& socket, CommandDispatcher& dispatch);

}  // namespace ov::host_agent
