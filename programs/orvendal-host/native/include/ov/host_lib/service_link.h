// The daemon link: one long-lived connection to the daemon's UI socket that
// follows the session the daemon runs and reports it to the page, and
// `request`, which sends one message to the daemon on a connection of its
// own. The flag `service_connected` says whether a daemon serves sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "ov/base/error.h"
#include "ov/host_ipc/ui_bound.h"
#include "ov/host_ipc/ui_event.h"
#include "ov/host_lib/clock.h"
#include "ov/host_lib/host.h"
#include "ov/platform/shell/shell.h"

namespace ov::host_lib::service_link {

inline constexpr std::string_view kServiceStatusEvent = "service-status";
// How long one request may take from connect to the last byte written, so a
// daemon that accepts and then stays silent cannot hold a command.
inline constexpr std::chrono::milliseconds kRequestLimit{5000};

struct ServiceStatus {
    bool connected = false;
    bool connected_to_relay = false;
    bool paired_with_viewer = false;
    std::optional<std::uint32_t> active_user_session;  // never filled here
};

// Compact JSON, keys in the record's order, `active_user_session` null when absent.
std::string to_json(const ServiceStatus& status);

struct LinkOptions {
    std::filesystem::path socket;
    Clock* clock = nullptr;  // for the back-off waits; must outlive the link
    std::chrono::milliseconds first_delay{1000};
    std::chrono::milliseconds max_delay{15000};
};

// Stores `connected` into the flag (release), then sends "service-status".
void publish(platform::shell::Shell& shell, SessionState& state, const ServiceStatus& status);

// The link loop; returns only when `stop` is requested.
void run_link(platform::shell::Shell& shell, SessionState& state, const LinkOptions& options, std::stop_token stop);

// Starts run_link on a thread of its own. The application lets go of the
// handle (the loop runs for the life of the process); tests abort and join it.
TaskHandle spawn(platform::shell::Shell& shell, std::shared_ptr<SessionState> state, LinkOptions options);

// Sends `message` after the hello and reads no answer; success is always the
// pong event. Fails with the connect, handshake, framing or write error, or
// when the whole exchange takes longer than `limit`.
Result<host_ipc::UiEvent> request(const std::filesystem::path& socket, host_ipc::UiBound message,
                                  std::chrono::milliseconds limit = kRequestLimit);

// Only root or the user running the application may serve the socket: a
// daemon socket is a path anyone could have bound.
bool peer_allowed(uid_t peer, uid_t self);

}  // namespace ov::host_lib::service_link
