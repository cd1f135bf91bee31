// The agent's only writer on the daemon link: drains the event queue and
// adds a heartbeat on a fixed 5-second grid, video as binary video frames,
// everything else as JSON frames. When it ends (the queue closed or a write
// failed) it closes the queue, so producers blocked on a full queue fail at
// once, and shuts down the write direction so the daemon sees the end.
//
// It waits on the queue itself, so it runs on an executor of its own thread:
// nothing else may wait behind it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

#include "ov/host_ipc/unix_socket.h"
#include "ov/host_session/event_queue.h"

namespace ov::host_agent {

inline constexpr std::chrono::milliseconds kHeartbeatPeriod{5000};

enum class OutboundEnd : std::uint8_t { QueueClosed, WriteFailed };

struct OutboundOptions {
    std::chrono::milliseconds heartbeat_period = kHeartbeatPeriod;
    // Which source goes first when an event and a due heartbeat are both
    // ready (true: the heartbeat); random in the program.
    std::function<bool()> heartbeat_first;
};

asio::awaitable<OutboundEnd> outbound_task(host_ipc::UnixSocket& socket, host_session::AgentEventReceiver events,
                                           OutboundOptions options);

}  // namespace ov::host_agent
