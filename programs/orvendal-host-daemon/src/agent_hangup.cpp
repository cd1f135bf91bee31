/*
 * Keeps a duplicate of the agent socket's descriptor, so that a hang-up can be noticed without
 * reading any data and the connection cut from outside its reader.
 */
#include "ov/host_daemon/agent_hangup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ov::host_daemon::agent_link {

HangUpWatch::HangUpWatch(AgentConn& agent) {
    if (agent.read_half) fd_ = ::fcntl(agent.read_half.socket().native_handle(), F_DUPFD_CLOEXEC, 0);
}

bool HangUpWatch::hung_up() const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLRDHUP, 0};
    // The zero timeout makes this a look, not a wait.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void HangUpWatch::cut() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void HangUpWatch::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

}  // namespace ov::host_daemon::agent_link
