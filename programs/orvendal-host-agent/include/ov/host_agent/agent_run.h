// The agent from the permission checks to the end of its one daemon link:
// connect and hello, the settings cells and queues, the five worker threads,
// the first monitor list, the outbound and inbound tasks. One agent process
// serves one link and never reconnects.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>

#include "ov/base/error.h"
#include "ov/base/process_runner.h"
#include "ov/host_agent/agent_settings.h"
#include "ov/host_ipc/unix_socket.h"
#include "ov/host_session/input_loop.h"

namespace ov::host_agent {

// How long the end of the link waits for the input thread to let go of
// what the viewer held: a display that hangs must not keep the agent.
inline constexpr std::chrono::seconds kInputReleaseLimit{2};

struct RunOutcome {
    // The signal (SIGTERM, SIGINT, SIGHUP) that ended the agent; 0 when the
    // daemon link ended.
    int signal = 0;
};

// Connects (with the settings' retry) and exchanges the hello. Errors:
// "connect daemon agent socket: connect <path>: <system error>", the
// framing errors, "daemon rejected agent handshake: <answer>".
asio::awaitable<Result<host_ipc::UnixSocket>> link_to_daemon(const AgentSettings& settings);

// Returns once the link has ended (or a signal came). Before it returns, the
// input still queued for the injector is dropped, the input thread lets go
// of every key and button the viewer left pressed (waited for at most
// kInputReleaseLimit), the local input block is lifted and any changed
// display mode is put back. The other worker threads are left running and
// end with the process.
Result<RunOutcome> run(const AgentSettings& settings, ProcessRunner& runner);
// The same with the injector that `make_input` makes in place of the
// platform's on the settings' display.
Result<RunOutcome> run(const AgentSettings& settings, ProcessRunner& runner,
                       const host_session::InputSinkFactory& make_input);

}  // namespace ov::host_agent
