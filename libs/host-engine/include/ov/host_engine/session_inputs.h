// What a session is given from outside the engine, in the engine's own
// terms: whoever runs a session (the daemon's broker, the in-app host) maps
// its plan, its state and its callbacks onto these.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ov/async/watch.h"
#include "ov/host_ipc/session_phase.h"
#include "ov/proto/session_code.h"

namespace ov::host_engine {

// A policy switch of the session: absent and true allow, only false forbids.
using PolicySwitch = std::optional<bool>;
inline bool allowed(const PolicySwitch& s) { return s.value_or(true); }

// The session policy switches a plan may carry.
struct SessionPolicy {
    PolicySwitch allow_clipboard{};
    PolicySwitch allow_file_transfer{};
    PolicySwitch allow_input_blocking{};
    PolicySwitch allow_blackout{};
    PolicySwitch allow_audio{};
};

// Where to reach the relay and how to recognise it.
struct RelayTarget {
    std::string relay_addr;                            // "host:port"
    std::optional<std::string> relay_tls_fingerprint;  // 64 hex digits
};

// What the host tells the relay about itself and the code it wants.
struct Registration {
    std::string password;                           // sent as is, empty included
    std::optional<std::string> desired_code;        // any text; nine digits are kept
    std::optional<std::string> owner_device_id;     // hyphenated lower-case UUID text
    std::optional<std::string> code_mode_access;
    std::string display_name;                       // the machine's name
    std::string host_fingerprint;                   // lower-case hex SHA-256
};

// One report of the session's phase. `code` is the code the relay assigned,
// once it has: the one a viewer must type, which may differ from the code
// the plan asked for.
struct PhaseReport {
    host_ipc::SessionPhase phase{};
    std::optional<proto::SessionCode> code;
};

// Called on the session's task; must neither block nor fail.
using PhaseCallback = std::function<void(const PhaseReport&)>;

// The session manager's shutdown signal: any change, and the writer going
// away, mean "stop"; the value is never looked at.
using ShutdownSignal = async::WatchReceiver<bool>;

}  // namespace ov::host_engine
