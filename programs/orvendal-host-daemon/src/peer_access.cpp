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

PeerAccess::PeerAccess(const platform::console::ConsoleUser& console, std::chrono::milliseconds report_period)
    : console_(console), agent_refusals_(report_period), ui_refusals_(report_period) {
    // Called on the seam's thread: it only counts the change and wakes the
    // waiters, which ask the rule again on their own executors.
    subscription_ = console_.on_change([tx = &changes_.tx] { tx->modify([](std::uint64_t& n) { ++n; }); });
}

asio::awaitable<void> PeerAccess::until_refused(uid_t uid) const {
    co_await until_refused(uid, uid);
}

asio::awaitable<void> PeerAccess::until_refused(uid_t uid, uid_t also) const {
    // Subscribed before the rule is asked: a change between the two is a
    // change not yet seen, so it cannot be missed.
    auto changes = this->changes();
    for (;;) {
        if (!allowed(uid) || !allowed(also)) co_return;
        const bool more = co_await changes.changed();
        // Cancelled: the race this wait is part of is decided.
        if (!more) co_return;
    }
}

bool PeerAccess::allowed(uid_t uid) const {
    if (uid == 0) return true;
    const auto console = console_uid();
    return console && *console == uid;
}

}  // namespace ov::host_daemon
