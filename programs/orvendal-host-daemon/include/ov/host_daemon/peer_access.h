// Who may use the daemon's sockets. Both socket files are open to every
// local user (mode 0666), so each connection's peer is checked: both sockets
// serve root and the console user only, the console user being whoever the
// console seam reports as the active graphical session's user at the moment
// of the check. With no console user known, only root. Nothing a client
// announces or is (an agent's user included) widens this: another user's
// agent would otherwise stand in for the console and be served its status,
// plans and enrolment.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "ov/async/watch.h"
#include "ov/base/error.h"
#include "ov/host_daemon/refusal_log.h"
#include "ov/host_ipc/unix_socket.h"
#include "ov/platform/console/console_user.h"

namespace ov::host_daemon {

// The effective user id of the process at the other end (SO_PEERCRED).
Result<uid_t> peer_uid(host_ipc::UnixSocket& socket);

class PeerAccess {
public:
    // Subscribes to the console's changes for the access's whole life.
    // `report_period`: how often one user's refusals of one kind are written.
    explicit PeerAccess(const platform::console::ConsoleUser& console,
                        std::chrono::milliseconds report_period = RefusalLog::kPeriod);
    PeerAccess(const PeerAccess&) = delete;
    PeerAccess& operator=(const PeerAccess&) = delete;

    std::optional<uid_t> console_uid() const { return console_.active_uid(); }
    // The one rule of both sockets, asked afresh on every call: the console
    // user may change while a connection is open.
    bool allowed(uid_t uid) const;

    // Ends as soon as `uid` is no longer allowed: at once when it is not
    // now, else when the console seam reports the change after which it is
    // not. Never for root. What a connection of `uid` keeps open (a linked
    // agent, a UI connection) races its waits with this one, so that a user
    // who has left the console is cut off when the change is seen rather
    // than at its next request.
    asio::awaitable<void> until_refused(uid_t uid) const;
    // The same for two users at once: ends as soon as either is no longer
    // allowed.
    asio::awaitable<void> until_refused(uid_t uid, uid_t also) const;

    // The console seam's change reports, counted from the moment of the
    // call: a holder asks the rule again after each change it sees.
    async::WatchReceiver<std::uint64_t> changes() const { return changes_.tx.subscribe(); }

    // The refusal reports of each socket (refused users, failed handshakes,
    // a user's connection limit); bookkeeping of the log, not part of the
    // rule. Their timers run on the executor of the first report: its
    // context must outlive this object.
    RefusalLog& agent_refusals() const { return agent_refusals_; }
    RefusalLog& ui_refusals() const { return ui_refusals_; }

private:
    const platform::console::ConsoleUser& console_;
    mutable RefusalLog agent_refusals_;
    mutable RefusalLog ui_refusals_;
    // Counts the seam's change reports; the waiters re-ask the rule on each.
    async::Watch<std::uint64_t> changes_ = async::watch<std::uint64_t>(0);
    // Last: unsubscribed first, before the slot that its callback feeds.
    std::unique_ptr<platform::console::ChangeSubscription> subscription_;
};

}  // namespace ov::host_daemon
