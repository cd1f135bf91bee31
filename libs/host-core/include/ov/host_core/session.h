// One whole host session inside the desktop application's process, with no
// daemon and no agent: relay registration and pairing, capture, input, host
// control, audio, the direct-path switch-over and the teardown.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ov/audio/audio_source.h"
#include "ov/base/error.h"
#include "ov/host_core/host_control.h"
#include "ov/host_session/capture_loop_handles.h"
#include "ov/host_session/event_queue.h"
#include "ov/host_session/input_cmd.h"
#include "ov/host_session/input_loop.h"
#include "ov/proto/monitor_list.h"
#include "ov/proto/session_code.h"
#include "ov/transport/p2p_probe.h"

namespace ov::host_core {

namespace host_auth {
// An install-token device.
struct Configured {
    std::optional<std::string> password;
    std::optional<std::string> host_fingerprint;
    std::optional<std::string> code_mode_access;
    std::string owner_device_id;  // hyphenated lower-case UUID text
    std::optional<proto::SessionCode> desired_code;
};
struct CodeOnly {
    std::optional<std::string> password;
    std::optional<proto::SessionCode> desired_code;
};
}  // namespace host_auth
using HostAuth = std::variant<host_auth::Configured, host_auth::CodeOnly>;

namespace host_status {
struct Connecting {};
struct Registered {
    std::optional<proto::SessionCode> code;
    bool is_reuse = false;  // the relay kept the desired code
};
struct ViewerConnected {
    std::optional<proto::SessionCode> code;
};
struct Stats {
    std::uint32_t kbps = 0;
    std::uint64_t frames = 0;
};
}  // namespace host_status
using HostStatus =
    std::variant<host_status::Connecting, host_status::Registered, host_status::ViewerConnected, host_status::Stats>;
// Called on the session's own task, in order; must neither block nor fail.
using StatusCallback = std::function<void(const HostStatus&)>;

// The machine-facing parts a session runs on. Only the application's main
// builds the real ones; tests hand in their own. Every member must be set
// (audio_source only for sessions with audio).
struct HostCoreServices {
    // The blocking pool for host-control jobs.
    asio::any_io_executor blocking;
    HostControlServices control;
    std::function<Result<std::vector<proto::MonitorInfo>>()> enumerate_monitors;
    // Body of "ov-capture-encode": capture_encode_loop over the platform.
    std::function<Status(host_session::CaptureLoopHandles, host_session::AgentEventSender, host_session::InputCmdSender)>
        capture_loop;
    // Body of "ov-cursor-probe".
    std::function<void(host_session::AgentEventSender, std::shared_ptr<std::atomic<bool>> stop,
                       std::shared_ptr<host_session::GuardedCell<std::optional<host_session::MonitorRect>>>)>
        cursor_loop;
    host_session::InputSinkFactory input_sink;
    std::function<Result<std::unique_ptr<audio::AudioSource>>()> audio_source;
    transport::ProbeOptions probe;
    // How long the direct connection's peer may take to grant the stream the
    // session moves to; past it the session stays on the relay. Only tests
    // change it.
    std::chrono::milliseconds direct_open_limit{2000};
    // The environment variables the display name comes from.
    std::function<std::optional<std::string>(const char*)> getenv;
};

struct SessionParams {
    asio::ip::udp::endpoint relay_addr;
    std::optional<std::array<std::uint8_t, 32>> relay_fingerprint;
    HostAuth auth;
    bool audio = false;
    StatusCallback status;
};

// The kind of the error of an attempt that the relay itself turned away
// with an Error message; the error's cause is the relay's own text.
inline constexpr std::string_view kRelayRefusedKind = "relay-refused";
// The kind of the error of an attempt whose relay ended the connection or
// the control stream before a viewer paired (a close, a reset, a stop, an
// early finish): the relay went without saying why.
inline constexpr std::string_view kRelayClosedKind = "relay-closed";

// One attempt. Run it on a single-threaded executor or a strand: the
// endpoint and its streams belong to the executor it was made on. On an
// orderly end the code the relay registered; otherwise the error with its
// context chain, and a failure to reach the relay keeps the transport's
// kind (certificate refused, handshake time-out, ...). Once a viewer has
// paired, an abort of the awaiting task (a terminal cancellation) still runs
// the whole teardown, the wait for the session's threads included, and then
// ends the call with Asio's operation_aborted; the relay connection is
// closed first thing in it, so the relay frees the code at once.
asio::awaitable<Result<std::optional<proto::SessionCode>>> run_session(SessionParams params,
                                                                       std::shared_ptr<HostCoreServices> services);

// COMPUTERNAME, else HOSTNAME, else none.
std::optional<std::string> display_name(const std::function<std::optional<std::string>(const char*)>& getenv);

}  // namespace ov::host_core
