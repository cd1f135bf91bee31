/*
 * Takes the next agent command, folding a run of adjacent pointer moves into its last one.
 */
#include "move_coalescing.h"

#include <utility>
#include <variant>

namespace ov::host_daemon::broker {
namespace {

bool is_pointer_move(const host_ipc::AgentBound& command) {
    const auto* input = std::get_if<host_ipc::AgentBound::InjectInput>(&command);
    return input && std::holds_alternative<proto::InputEvent::MouseMove>(input->event);
}

}  // namespace

std::optional<host_ipc::AgentBound> MoveCoalescer::take(async::Receiver<host_ipc::AgentBound>& queue) {
    std::optional<host_ipc::AgentBound> command = std::exchange(held_, std::nullopt);
    if (!command) command = queue.try_recv();
    if (!enabled_ || !command || !is_pointer_move(*command)) return command;
    // With move A, move B, key K and move C queued, this take returns B and holds K; the next
    // returns K and the one after it C.
    while (auto later = queue.try_recv()) {
        if (!is_pointer_move(*later)) {
            held_ = std::move(later);
            break;
        }
        command = std::move(later);
    }
    return command;
}

}  // namespace ov::host_daemon::broker
