// The daemon's side of "ui.sock": the accept loop and one task per
// connection, whose request reader handles the application's requests and
// whose connection writer pushes the session status and the replies.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <memory>

#include "ov/async/channel.h"
#include "ov/async/notify.h"
#include "ov/async/watch.h"
#include "ov/base/error.h"
#include "ov/host_daemon/daemon_env.h"
#include "ov/host_daemon/peer_access.h"
#include "ov/host_daemon/plan_slot.h"
#include "ov/host_daemon/snapshot.h"
#include "ov/host_ipc/ui_event.h"
#include "ov/host_ipc/unix_socket.h"

namespace ov::host_daemon::ui_listener {

// Connections of one user served at once; one more of that user's is closed
// as soon as it is accepted, so that a local client cannot exhaust the
// daemon. Each user has places of its own: the console user's connections,
// silent or not, never take root's.
inline constexpr std::size_t kMaxConnections = 32;
inline constexpr std::size_t kReplyQueue = 8;

struct Shared {
    std::shared_ptr<StatusPublisher> status;
    std::shared_ptr<async::Notify> wake;
    std::shared_ptr<PlanSlot> plan;
    DaemonEnv* env = nullptr;
    const PeerAccess* access = nullptr;
};

// Whether the peer of one connection may still be served.
struct PeerCheck {
    const PeerAccess* access = nullptr;
    uid_t uid = 0;
    bool operator()() const { return access->allowed(uid); }
};

// The accept loop; never returns while the listener is open.
asio::awaitable<void> serve(asio::local::stream_protocol::acceptor listener, Shared shared);

// One connection from its hello to its end; its writer has ended by the time
// it returns, also when it is aborted.
asio::awaitable<Status> serve_conn(std::shared_ptr<host_ipc::UnixSocket> socket,
                                   async::WatchReceiver<Snapshot> status, Shared shared);

// The connection writer: the current status first, then every status change
// and every queued reply, one whole frame at a time, each only while the
// peer is still allowed. Ends silently when a write fails, the status slot
// closes or the reply queue ends; it then shuts the socket's sending side.
// A peer no longer allowed is written nothing more: both sides are shut, so
// that the request reader ends too, as soon as the console seam reports the
// change (the connection waits for nothing else to see it). A status whose
// session's agent user is no longer allowed is written as idle, without its
// code and password.
asio::awaitable<void> write_events(std::shared_ptr<host_ipc::UnixSocket> socket,
                                   async::WatchReceiver<Snapshot> status, async::Receiver<host_ipc::UiEvent> replies,
                                   PeerCheck allowed);

}  // namespace ov::host_daemon::ui_listener
