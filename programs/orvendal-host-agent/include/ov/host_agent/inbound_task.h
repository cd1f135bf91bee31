// The agent's only reader of the daemon link: reads one command at a time
// and applies it before reading the next. Its end (the daemon closed the
// link, the socket failed, or a command did not decode) is the end of the
// agent: it raises the stop flag and puts back the display mode.
//
// Back-pressure: while the input thread's queue is full (the injector is
// behind with keys, buttons, text or clipboard events; pointer moves are
// merged and never fill it), the task waits before it reads the next frame,
// so the socket fills and the daemon's bounded queues hold the viewer back.
// The commands behind it (settings, keyframe requests, shutdown) wait too and
// keep their order; the wait lasts as long as the injector needs for what is
// queued, which needs nothing from this link, so the link cannot deadlock.
// Nor does the end of the link wait for this read: once the daemon closes
// it, the event writer's next write (a picture, or the heartbeat within 5 s)
// fails and ends the agent, and what is still queued is dropped, never
// applied (see run in agent_run.h).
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
