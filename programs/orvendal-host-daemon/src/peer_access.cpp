#include "ov/host_daemon/peer_access.h"

#include <sys/socket.h>

#include <cerrno>

namespace ov::host_daemon {

Result<uid_t> peer_uid(host_ipc::UnixSocket& socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return fail(Error::from_errno("read peer credentials", errno));
    return cred.uid;
}

std::optional<uid_t> PeerAccess::console_uid() const {
    if (auto uid = console_.active_uid()) return uid;
    const auto agent = agent_uid_.load();
    if (agent == kNone) return std::nullopt;
    return static_cast<uid_t>(agent);
}

bool PeerAccess::ui_allowed(uid_t uid) const {
    if (uid == 0) return true;
    auto console = console_uid();
    return console && *console == uid;
}

bool PeerAccess::agent_allowed(uid_t uid) const {
    if (uid == 0) return true;
    auto console = console_uid();
    return !console || *console == uid;
}

void PeerAccess::set_agent(std::optional<uid_t> uid) { agent_uid_.store(uid ? std::int64_t{*uid} : kNone); }

}  // namespace ov::host_daemon
