// The two tasks on the agent socket during a brokered session. The reader
// turns the agent's frames into events (audio to the audio writer, the rest
// to the relay writer) and waits for room rather than dropping, so a slow
// viewer path holds the agent back. The writer is the only writer of
// commands; when it ends the agent sees its input end.
//
// The writer also ends when its session's run is over, whatever the other
// holders of the agent queue still do: a paused agent writes no video, so a
// relay writer holding the queue would never learn that its viewer has gone,
// and the agent would stay linked to a session that has ended.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>

#include "ov/async/channel.h"
#include "ov/async/watch.h"
#include "ov/host_daemon/agent_conn.h"
#include "ov/host_engine/relay_writer.h"
#include "ov/host_engine/video_pacer.h"
#include "ov/host_ipc/agent_bound.h"
#include "ov/host_ipc/agent_event.h"

namespace ov::host_daemon::broker {

inline constexpr std::size_t kAgentQueueCapacity = 64;
inline constexpr std::size_t kAudioQueueCapacity = 16;

// Ends on the end of the agent's stream, a framing or decoding error (logged
// as "agent read loop ended"), or a relay-out queue that has closed.
asio::awaitable<void> agent_reader(agent_link::AgentReadHalf read_half, async::Sender<host_ipc::AgentEvent> audio,
                                   async::Sender<host_engine::RelayOut> relay_out);

// Ends when every sender of the queue has gone, a write fails, or the writer
// of `session_over` goes away; in the last case what is queued by then (the
// run's restore commands) is written first. On the way out the socket is
// shut both ways, so the agent sees its input end and the agent reader its
// stream end.
//
// Pointer moves queued next to each other are written as the latest of them
// alone: a viewer's flood of moves, faster than the agent takes them, would
// otherwise hold every later key, button and command behind it. Everything
// else is written as it was queued, in order. `coalesce_moves` off writes
// every move, for a benchmark's reference only.
//
// `video_source` (for an agent that offered video flow control) carries what
// the relay writer asks of the agent's video: whether it is held and the bit
// rate. Each change is written as set_video_held / set_bitrate ahead of the
// queued commands, which may be many pointer moves and keys: a hold that
// waited behind them would let stale pictures through.
asio::awaitable<void> agent_writer(agent_link::AgentWriteHalf write_half, async::Receiver<host_ipc::AgentBound> queue,
                                   async::WatchReceiver<bool> session_over, bool coalesce_moves = true,
                                   std::optional<async::WatchReceiver<host_engine::VideoPacer::SourceRequest>>
                                       video_source = std::nullopt);

}  // namespace ov::host_daemon::broker
