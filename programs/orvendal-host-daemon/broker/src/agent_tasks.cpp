#include "ov/host_daemon/broker/agent_tasks.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "broker_log.h"
#include "move_coalescing.h"
#include "ov/host_ipc/framing.h"

namespace ov::host_daemon::broker {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> agent_reader(agent_link::AgentReadHalf read_half, async::Sender<host_ipc::AgentEvent> audio,
                                   async::Sender<host_engine::RelayOut> relay_out) {
    for (;;) {
        // The size limits are checked on the length word before any body
        // buffer exists, so a hostile length cannot make us allocate.
        auto event = co_await host_ipc::read_agent_frame(read_half.socket());
        if (!event) {
            broker_log().info("agent read loop ended", "error", event.error());
            co_return;
        }
        if (std::holds_alternative<host_ipc::AgentEvent::Audio>(*event)) {
            auto sent = co_await audio.send(std::move(*event));
            if (!sent) broker_log().debug("audio writer gone; dropping audio frame");
            continue;
        }
        host_engine::RelayOut item{host_engine::RelayOut::Event{std::move(*event)}};
        auto sent = co_await relay_out.send(std::move(item));
        if (!sent) {
            broker_log().warn("agent_reader: relay writer channel closed");
            co_return;
        }
    }
}

namespace {

using SourceRequest = host_engine::VideoPacer::SourceRequest;

// Writes what changed of the video source's state; false when a write failed.
asio::awaitable<bool> write_video_state(agent_link::AgentWriteHalf& write_half,
                                        async::WatchReceiver<SourceRequest>& source, SourceRequest& written) {
    const SourceRequest want = source.get();
    if (want.held != written.held) {
        const host_ipc::AgentBound held{host_ipc::AgentBound::SetVideoHeld{want.held}};
        if (!co_await host_ipc::write_framed(write_half.socket(), held)) co_return false;
    }
    if (want.kbps != written.kbps) {
        const host_ipc::AgentBound bitrate{host_ipc::AgentBound::SetBitrate{want.kbps}};
        if (!co_await host_ipc::write_framed(write_half.socket(), bitrate)) co_return false;
    }
    written = want;
    co_return true;
}

}  // namespace

asio::awaitable<void> agent_writer(agent_link::AgentWriteHalf write_half, async::Receiver<host_ipc::AgentBound> queue,
                                   async::WatchReceiver<bool> session_over, bool coalesce_moves,
                                   std::optional<async::WatchReceiver<SourceRequest>> video_source) {
    bool over = false;
    MoveCoalescer moves(coalesce_moves);
    // The agent starts free, at its quality's own rate.
    SourceRequest written{.held = false, .kbps = host_engine::VideoPacer::kMaxKbps};
    for (;;) {
        if (video_source && video_source->has_changed()) {
            if (!co_await write_video_state(write_half, *video_source, written)) break;
            continue;
        }
        if (!over && !moves.holding()) {
            if (video_source) {
                // A copy of the receiver waits for the change, so that a
                // wait that loses the race marks nothing seen: a command
                // queued in the same moment (the viewer's input comes with
                // the acknowledgements that let held video go) wins it, and
                // the change is written at the top of the loop. Marked seen
                // by the lost wait, it would wait for the relay writer's
                // next change, seconds away or never: a release with no new
                // rate would leave the agent held for good.
                async::WatchReceiver<SourceRequest> probe = *video_source;
                auto woke = co_await (queue.ready() || session_over.closed() || probe.changed());
                if (woke.index() == 2) {
                    // The relay writer has gone, once its last value is written.
                    if (!std::get<2>(woke) && !video_source->has_changed()) video_source.reset();
                    continue;
                }
                // A cancelled wait counts as the end too, so it cannot spin.
                if (woke.index() == 1 || !std::get<0>(woke)) over = true;
            } else {
                auto woke = co_await (queue.ready() || session_over.closed());
                if (woke.index() == 1 || !std::get<0>(woke)) over = true;
            }
        }
        auto command = moves.take(queue);
        if (!command) {
            // Over, or every sender gone: nothing more will be written.
            if (over || queue.ended()) break;
            continue;
        }
        auto written_command = co_await host_ipc::write_framed(write_half.socket(), *command);
        if (!written_command) break;
    }
    // Close the queue before the socket: producers learn at once that their
    // commands go nowhere.
    queue.close();
    std::error_code ignored;
    write_half.socket().shutdown(host_ipc::UnixSocket::shutdown_both, ignored);
    write_half.release();
}

}  // namespace ov::host_daemon::broker
