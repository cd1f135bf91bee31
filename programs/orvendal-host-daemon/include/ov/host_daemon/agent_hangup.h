// Whether an agent has gone, told without reading its connection. Until a
// viewer pairs, the brokered session reads nothing from the agent (its frames
// wait in the socket for the session's reader), so the end of the agent's
// stream cannot be seen by reading; the kernel's peer-hang-up flag says it
// with the unread frames left in place.
#pragma once

#include "ov/host_daemon/agent_conn.h"

namespace ov::host_daemon::agent_link {

class HangUpWatch {
public:
    // Watches the connection of `agent` through a duplicate of its
    // descriptor: the watch keeps looking at that connection however the
    // session passes the halves on, and keeps it open until the watch is
    // closed or destroyed.
    explicit HangUpWatch(AgentConn& agent);
    ~HangUpWatch() { close(); }
    HangUpWatch(const HangUpWatch&) = delete;
    HangUpWatch& operator=(const HangUpWatch&) = delete;

    // True once the agent has closed its connection or shut its sending side.
    // False when the watch could not be set up or has been closed.
    bool hung_up() const;
    // Shuts the connection both ways, whoever holds its halves: the agent
    // reads end of stream at once, and the session's own reader and writer,
    // which may outlive the session for a while, can neither read nor write
    // it any more.
    void cut();
    void close();

private:
    int fd_ = -1;
};

}  // namespace ov::host_daemon::agent_link
