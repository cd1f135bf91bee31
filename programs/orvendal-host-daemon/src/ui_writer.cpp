#include <asio/this_coro.hpp>

#include "ov/async/first_of.h"
#include "ov/host_daemon/ui_listener.h"
#include "ov/host_ipc/framing.h"

namespace ov::host_daemon::ui_listener {

namespace {
const ov::log::Target kWriterLog{"orvendal_host_daemon::ui_listener"};

// A session whose agent's user, or whose plan's, has left the console is
// about to end; until the session manager has published that end, its code
// and password are shown to nobody.
host_ipc::UiEvent shown(const Snapshot& snapshot, const PeerCheck& check) {
    for (const auto& user : {snapshot.agent_uid, snapshot.plan_owner})
        if (user && !check.access->allowed(*user)) return Snapshot{}.to_event();
    return snapshot.to_event();
}
}  // namespace

asio::awaitable<void> write_events(std::shared_ptr<host_ipc::UnixSocket> socket,
                                   async::WatchReceiver<Snapshot> status, async::Receiver<host_ipc::UiEvent> replies,
                                   PeerCheck allowed) {
    bool refused = false;
    bool status_first = true;
    for (bool open = true, first = true; open;) {
        // The current status first; then take what is ready, the two sources
        // in turn so that neither starves the other.
        std::optional<host_ipc::UiEvent> next;
        if (first) {
            next = shown(status.get(), allowed);
            first = false;
        } else {
            for (int pass = 0; pass < 2 && !next; ++pass) {
                const bool take_status = (pass == 0) == status_first;
                if (take_status) {
                    if (status.has_changed()) next = shown(status.get(), allowed);
                } else {
                    next = replies.try_recv();
                }
            }
            status_first = !status_first;
        }
        if (next && !allowed()) {
            refused = true;
            break;
        }
        if (next) {
            auto written = co_await host_ipc::write_framed(*socket, *next);
            open = written.has_value();
            continue;
        }
        if (replies.ended() || !status.sender_alive()) break;
        // A copy waits for the status change, so that a wait that loses the
        // race marks nothing as seen; `ready` takes nothing either. The
        // peer's user leaving the console ends the connection when the
        // change is seen, not at the next event.
        async::WatchReceiver<Snapshot> probe = status;
        const auto woken = co_await async::first_of(probe.changed(), replies.ready(),
                                                    allowed.access->until_refused(allowed.uid));
        auto cancel = co_await asio::this_coro::cancellation_state;
        if (cancel.cancelled() != asio::cancellation_type::none) break;
        refused = woken == 2;
        if (refused) break;
    }
    if (refused)
        kWriterLog.info(
            "ui socket: closing the connection of a user that is no longer root or the console user", "uid",
            allowed.uid);
    std::error_code ignored;
    socket->shutdown(refused ? host_ipc::UnixSocket::shutdown_both : host_ipc::UnixSocket::shutdown_send,
                     ignored);
}

}  // namespace ov::host_daemon::ui_listener
