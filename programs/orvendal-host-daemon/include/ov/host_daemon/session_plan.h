// The parameters of one brokered session, whether the daemon built them
// itself from a relay ticket or the desktop application handed them over on
// the UI socket. A plan is moved into the session that runs it; the plan slot
// keeps a copy of its own.
#pragma once

#include <optional>
#include <string>

#include "ov/conductor_client/uuid.h"

namespace ov::host_daemon::selfinit {

struct SessionPlan {
    std::string relay_addr;  // "host:port", as the engine dials it
    std::string password;    // the pairing password: never logged
    std::optional<std::string> relay_tls_fingerprint;
    std::optional<std::string> desired_code;  // nine digits; the engine parses it
    std::optional<std::string> code_mode_access;
    std::optional<conductor_client::Uuid> owner_device_id;

    // Policy switches: each true, false or absent, carried unchanged; what
    // absent means is the session's decision (it allows).
    std::optional<bool> allow_audio;
    std::optional<bool> remove_remote_wallpaper;
    std::optional<bool> show_remote_cursor;
    std::optional<bool> rotate_password_on_disconnect;
    std::optional<bool> rotate_code_on_disconnect;
    std::optional<bool> lock_host_on_disconnect;
    // The switches the brokered session enforces on the viewer's input and
    // streams; a policy that forbids them must reach it.
    std::optional<bool> allow_input_blocking;
    std::optional<bool> allow_blackout;
    std::optional<bool> allow_clipboard;
    std::optional<bool> allow_file_transfer;

    bool operator==(const SessionPlan&) const = default;
};

}  // namespace ov::host_daemon::selfinit
