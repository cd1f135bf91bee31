#include <asio/experimental/awaitable_operators.hpp>

#include "ov/host_daemon/ui_listener.h"
#include "ov/host_ipc/framing.h"

namespace ov::host_daemon::ui_listener {

using namespace asio::experimental::awaitable_operators;

namespace {
const ov::log::Target kWriterLog{"orvendal_host_daemon::ui_listener"};
}  // namespace

asio::awaitable<void> write_events(std::shared_ptr<host_ipc::UnixSocket> socket,
                                   async::WatchReceiver<Snapshot> status, async::Receiver<host_ipc::UiEvent> replies,
                                   PeerCheck allowed) {
    auto shut = host_ipc::UnixSocket::shutdown_send;
    bool status_first = true;
    for (bool open = true, first = true; open;) {
        // The current status first; then take what is ready, the two sources
        // in turn so that neither starves the other.
        std::optional<host_ipc::UiEvent> next;
        if (first) {
            next = status.get().to_event();
            first = false;
        } else {
            for (int pass = 0; pass < 2 && !next; ++pass) {
                const bool take_status = (pass == 0) == status_first;
                if (take_status) {
                    if (status.has_changed()) next = status.get().to_event();
                } else {
                    next = replies.try_recv();
                }
            }
            status_first = !status_first;
        }
        if (next && !allowed()) {
            kWriterLog.info("ui socket: closing the connection of a user that is no longer root or the console user",
                      "uid", allowed.uid);
            shut = host_ipc::UnixSocket::shutdown_both;
            break;
        }
        if (next) {
            auto written = co_await host_ipc::write_framed(*socket, *next);
            open = written.has_value();
            continue;
        }
        if (replies.ended() || !status.sender_alive()) break;
        // A copy waits for the status change, so that a wait that loses the
        // race marks nothing as seen; `ready` takes nothing either.
        async::WatchReceiver<Snapshot> probe = status;
        co_await (probe.changed() || replies.ready());
        auto cancel = co_await asio::this_coro::cancellation_state;
        if (cancel.cancelled() != asio::cancellation_type::none) break;
    }
    std::error_code ignored;
    socket->shutdown(shut, ignored);
}

}  // namespace ov::host_daemon::ui_listener
