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

asio::awaitable<void> agent_writer(agent_link::AgentWriteHalf write_half, async::Receiver<host_ipc::AgentBound> queue,
                                   async::WatchReceiver<bool> session_over, bool coalesce_moves) {
    bool over = false;
    MoveCoalescer moves(coalesce_moves);
    for (;;) {
        if (!over && !moves.holding()) {
            auto woke = co_await (queue.ready() || session_over.closed());
            // A cancelled wait counts as the end too, so it cannot spin.
            if (woke.index() == 1 || !std::get<0>(woke)) over = true;
        }
        auto command = moves.take(queue);
        if (!command) {
            // Over, or every sender gone: nothing more will be written.
            if (over || queue.ended()) break;
            continue;
        }
        auto written = co_await host_ipc::write_framed(write_half.socket(), *command);
        if (!written) break;
    }
    // Close the queue before the socket: producers learn at once that their
    // commands go nowhere.
    queue.close();
    std::error_code ignored;
    write_half.socket().shutdown(host_ipc::UnixSocket::shutdown_both, ignored);
    write_half.release();
}

}  // namespace ov::host_daemon::broker
