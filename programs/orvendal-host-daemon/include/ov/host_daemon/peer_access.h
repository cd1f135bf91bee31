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

#include <optional>

#include "ov/base/error.h"
#include "ov/host_daemon/refusal_log.h"
#include "ov/host_ipc/unix_socket.h"
#include "ov/platform/console/console_user.h"

namespace ov::host_daemon {

// The effective user id of the process at the other end (SO_PEERCRED).
Result<uid_t> peer_uid(host_ipc::UnixSocket& socket);

class PeerAccess {
public:
    // `report_period`: how often one user's refusals of one kind are written.
    explicit PeerAccess(const platform::console::ConsoleUser& console,
                        std::chrono::milliseconds report_period = RefusalLog::kPeriod)
        : console_(console), agent_refusals_(report_period), ui_refusals_(report_period) {}

    std::optional<uid_t> console_uid() const { return console_.active_uid(); }
    // The one rule of both sockets, asked afresh on every call: the console
    // user may change while a connection is open.
    bool allowed(uid_t uid) const;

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
};

}  // namespace ov::host_daemon
