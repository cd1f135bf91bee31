/*
 * Gives the name of a host control command and builds a result that carries it.
 */
#include "ov/proto/host_control.h"

#include <utility>

namespace ov::proto {

std::string_view host_control_cmd_kind(const HostControlCmd& cmd) {
    // This checks the count only: the names must also stand in the variant's order.
    static_assert(std::size(kHostControlCmdNames) == std::variant_size_v<host_control_cmd::Variant>);
    return kHostControlCmdNames[cmd.index()];
}

HostControlResult HostControlResult::for_command(const HostControlCmd& command,
                                                 std::optional<std::string> error) {
    return {std::string(host_control_cmd_kind(command)), std::move(error)};
}

}  // namespace ov::proto
