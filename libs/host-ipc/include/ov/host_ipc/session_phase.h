// The two small enumerations of the UI link: the phase of the daemon's
// session as the application shows it, and the kind of session the daemon
// runs.
#pragma once

#include <cstdint>
#include <string>

#include "ov/proto/json_schema.h"

namespace ov::host_ipc {

// In the order in which the session engine reports phases.
enum class SessionPhase : std::uint8_t { Connecting, Waiting, Paired, Reconnecting, Idle, Error };

enum class ServiceSessionMode : std::uint8_t { Ticket, Code };

constexpr auto json_schema(proto::type_tag<SessionPhase>) {
    return proto::unit_enum<SessionPhase>(
        "SessionPhase", {"connecting", "waiting", "paired", "reconnecting", "idle", "error"});
}

constexpr auto json_schema(proto::type_tag<ServiceSessionMode>) {
    return proto::unit_enum<ServiceSessionMode>("ServiceSessionMode", {"ticket", "code"});
}

// Log forms: the variant name in PascalCase ("Waiting", "Ticket").
std::string to_string(SessionPhase phase);
std::string to_string(ServiceSessionMode mode);

}  // namespace ov::host_ipc
