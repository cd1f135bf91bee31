// Who may use the daemon's sockets. Both socket files are open to every
// local user (mode 0666), so each connection's peer is checked: the UI socket
// serves root and the console user only, the agent socket takes agents of
// root and the console user only. The console user is the active graphical
// session's user; where the machine cannot say, the user of the connected
// agent stands in for it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "ov/base/error.h"
#include "ov/host_ipc/unix_socket.h"
#include "ov/platform/console/console_user.h"

namespace ov::host_daemon {

// The effective user id of the process at the other end (SO_PEERCRED).
Result<uid_t> peer_uid(host_ipc::UnixSocket& socket);

class PeerAccess {
public:
    explicit PeerAccess(const platform::console::ConsoleUser& console) : console_(console) {}

    std::optional<uid_t> console_uid() const;
    bool ui_allowed(uid_t uid) const;
    // With no console user known at all, any agent may connect: it becomes
    // the console user's stand-in.
    bool agent_allowed(uid_t uid) const;

    // The user of the agent connection the session manager holds, if any.
    void set_agent(std::optional<uid_t> uid);

private:
    static constexpr std::int64_t kNone = -1;
    const platform::console::ConsoleUser& console_;
    std::atomic<std::int64_t> agent_uid_{kNone};
};

}  // namespace ov::host_daemon
