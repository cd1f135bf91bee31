/*
 * Turns session phases and modes into text: the enumerator's name for a listed value, otherwise
 * the type name with the number in brackets.
 */
#include "ov/host_ipc/session_phase.h"

namespace ov::host_ipc {

std::string to_string(SessionPhase phase) {
    // Without a default label, compilers that warn about unhandled enumerators can point out a new
    // phase missing here.
    switch (phase) {
        case SessionPhase::Connecting: return "Connecting";
        case SessionPhase::Waiting: return "Waiting";
        case SessionPhase::Paired: return "Paired";
        case SessionPhase::Reconnecting: return "Reconnecting";
        case SessionPhase::Idle: return "Idle";
        case SessionPhase::Error: return "Error";
    }
    return "SessionPhase(" + std::to_string(static_cast<int>(phase)) + ")";
}

std::string to_string(ServiceSessionMode mode) {
    switch (mode) {
        case ServiceSessionMode::Ticket: return "Ticket";
        case ServiceSessionMode::Code: return "Code";
    }
    return "ServiceSessionMode(" + std::to_string(static_cast<int>(mode)) + ")";
}

}  // namespace ov::host_ipc
