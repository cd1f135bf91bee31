/*
 * Sends the agent's queued events to the daemon and fits heartbeats in between them. One loop
 * picks either the next event or a due heartbeat, writes it whole, then picks again, so writes to
 * the socket never overlap. It runs until the event queue has ended or a write fails.
 */
#include "ov/host_agent/outbound_task.h"

#include <random>
#include <system_error>

#include "ov/base/log.h"
#include "ov/host_ipc/framing.h"
#include "log_target.h"

namespace ov::host_agent {
namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<Status> write_event(host_ipc::UnixSocket& socket, const host_ipc::AgentEvent& event) {
    // Video frames take their own wire form, built from the timestamp, key frame flag and data;
    // other events go through the general framing.
    if (const auto* frame = std::get_if<host_ipc::AgentEvent::Frame>(&event.variant()))
        co_return co_await host_ipc::write_video_frame(socket, frame->pts_us, frame->keyframe, frame->data);
    co_return co_await host_ipc::write_framed(socket, event);
}

bool coin() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1) != 0;
}

}  // namespace

asio::awaitable<OutboundEnd> outbound_task(host_ipc::UnixSocket& socket, host_session::AgentEventReceiver events,
                                           OutboundOptions options) {
    if (!options.heartbeat_first) options.heartbeat_first = coin;
    static const host_ipc::AgentEvent kHeartbeat{host_ipc::AgentEvent::Heartbeat{}};
    // The grid is anchored at the start; a tick missed during a long write is
    // served late, never dropped.
    auto next_tick = Clock::now();
    OutboundEnd end = OutboundEnd::QueueClosed;
    for (;;) {
        std::optional<host_ipc::AgentEvent> event;
        bool tick = false;
        if (Clock::now() >= next_tick) {
            // With a tick due, a coin toss decides whether the queue is looked at first. A steady
            // stream of events therefore cannot hold the heartbeat back for long: losing three
            // tosses in a row has a chance of 1 in 8.
            if (options.heartbeat_first()) {
                tick = true;
            } else {
                auto got = events.receive_until(Clock::now());
                if (got.ended) break;
                event = std::move(got.value);
                tick = !event;
            }
        } else {
            auto got = events.receive_until(next_tick);
            if (got.ended) break;
            event = std::move(got.value);
            tick = !event;  // the wait ran out: the tick is due
        }
        // Adds to the planned time, not to now. With a 5 s period, a tick due at 10 s but served
        // at 17 s makes 15 s the next one, which is due at once.
        if (tick) next_tick += options.heartbeat_period;
        auto written = co_await write_event(socket, tick ? kHeartbeat : *event);
        if (!written) {
            kLog.warn("agent outbound: UDS write failed; daemon gone?");
            end = OutboundEnd::WriteFailed;
            break;
        }
    }
    events.close();
    std::error_code ignored;
    socket.shutdown(host_ipc::UnixSocket::shutdown_send, ignored);
    co_return end;
}

}  // namespace ov::host_agent
