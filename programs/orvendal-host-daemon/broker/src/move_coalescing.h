// Pointer moves that wait for the agent socket give way to the latest.
//
// A viewer moves the pointer far faster than the agent socket and the agent
// take commands one by one. Written one by one, a flood of moves fills the
// agent queue, then the input queue, then the relay stream's flow-control
// window, and every key, button or command the viewer sends after it waits
// behind the whole backlog, seconds after the flood has ended. The agent
// writer therefore takes the latest of the moves queued next to each other
// and writes only that one: the latest position wins. Nothing else is ever
// merged or dropped: keys, buttons, scrolls, typed text, clipboard events and
// every other command keep their order, and a move never merges across one
// of them. This is the agent's own rule for the input it queues for its
// injector, applied where the daemon's commands wait; the daemon deals in
// agent commands, so the rule is written again here.
#pragma once

#include <optional>

#include "ov/async/channel.h"
#include "ov/host_ipc/agent_bound.h"

namespace ov::host_daemon::broker {

class MoveCoalescer {
public:
    // Off: every command is taken as it is (the reference a benchmark
    // measures against).
    explicit MoveCoalescer(bool enabled = true) : enabled_(enabled) {}

    // The next command: the one held back by the last take, else one from
    // `queue`; when it is a pointer move, the latest of the pointer moves
    // queued right behind it instead. The first command after them that is
    // not a pointer move is held back for the next take. None when nothing
    // is held or queued.
    std::optional<host_ipc::AgentBound> take(async::Receiver<host_ipc::AgentBound>& queue);

    // A command is held back: the next take has it without waiting.
    bool holding() const { return held_.has_value(); }

private:
    bool enabled_;
    std::optional<host_ipc::AgentBound> held_;
};

}  // namespace ov::host_daemon::broker
