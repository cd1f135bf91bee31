// The two tasks on the agent socket during a brokered session. The reader
// turns the agent's frames into events (audio to the audio writer, the rest
// to the relay writer) and waits for room rather than dropping, so a slow
// viewer path holds the agent back. The writer is the only writer of
// commands; when it ends the agent sees its input end.
#pragma once

#include <asio/awaitable.hpp>

#include "ov/async/channel.h"
#include "ov/host_daemon/agent_conn.h"
#include "ov/host_engine/relay_writer.h"
#include "ov/host_ipc/agent_bound.h"
#include "ov/host_ipc/agent_event.h"

namespace ov::host_daemon::broker {

inline constexpr std::size_t kAgentQueueCapacity = 64;
inline constexpr std::size_t kAudioQueueCapacity = 16;

// Ends on the end of the agent's stream, a framing or decoding error (logged
// as "agent read loop ended"), or a relay-out queue that has closed.
asio::awaitable<void> agent_reader(agent_link::AgentReadHalf read_half, async::Sender<host_ipc::AgentEvent> audio,
                                   async::Sender<host_engine::RelayOut> relay_out);

// Ends when every sender of the queue has gone or a write fails; either way
// the sending direction of the socket is shut on the way out.
asio::awaitable<void> agent_writer(agent_link::AgentWriteHalf write_half, async::Receiver<host_ipc::AgentBound> queue);

}  // namespace ov::host_daemon::broker
