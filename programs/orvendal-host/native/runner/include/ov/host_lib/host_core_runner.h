// The in-process runner on the in-app session host: resolves the relay,
// hosts one session after another under the code the relay gave the last
// one (whether it ended well or failed after registering), and backs off
// after failures, until aborted.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ov/base/error.h"
#include "ov/host_core/session.h"
#include "ov/host_lib/in_process.h"

namespace ov::host_lib {

using SessionOutcome = Result<std::optional<proto::SessionCode>>;
// One session attempt; the real one is host_core::run_session over the platform's services.
using SessionFn = std::function<asio::awaitable<SessionOutcome>(host_core::SessionParams)>;

struct HostCoreRunnerOptions {
    SessionFn session;
    std::chrono::milliseconds first_delay{1000};
    std::chrono::milliseconds max_delay{15000};
    // How long a session waits for the session of a runner it replaces to
    // come back from its teardown before it begins beside it.
    std::chrono::milliseconds earlier_session_limit{3000};
};

// A session function that runs host_core::run_session with `services`.
SessionFn host_core_session(std::shared_ptr<host_core::HostCoreServices> services);

// The runners it makes take their sessions one after another: a runner's
// session begins only once the runners it replaces have none running.
InProcessRunner make_host_core_runner(HostCoreRunnerOptions options);

// "host:port" or "[v6]:port" to socket addresses, IPv4 ahead of IPv6 in the
// order found; the first is the one to use. An IP address needs no lookup.
asio::awaitable<Result<asio::ip::udp::endpoint>> resolve_relay(std::string relay_addr);

// The message of the "error" event after a failed session: a fixed name the
// page puts in the user's words, with a detail after a colon where one helps
// ("relay-certificate-mismatch", "relay-no-answer:10", "relay-refused:<the
// relay's text>", "relay-closed"); any other failure as its whole text, cause
// included.
std::string failure_message(const Error& error);

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

}  // namespace ov::host_lib
