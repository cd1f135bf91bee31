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

bool PeerAccess::allowed(uid_t uid) const {
    if (uid == 0) return true;
    const auto console = console_uid();
    return console && *console == uid;
}

}  // namespace ov::host_daemon
