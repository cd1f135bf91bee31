// The pairing wait: read the relay's messages on the control stream until
// the viewer has joined and its public key has arrived, or until the
// shutdown signal fires. Everything here is plain JSON through the pinned
// relay connection; encryption to the viewer starts only after it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ov/base/error.h"
#include "ov/host_engine/session_inputs.h"
#include "ov/proto/relay_handshake.h"
#include "ov/transport/stream_half.h"

namespace ov::host_engine {

// The largest relay message read during the wait.
inline constexpr std::size_t kMaxRelayMessage = 65536;

namespace pair_progress {
// The relay took the registration. `code` is the assigned code's nine
// characters ("?????????" when its bytes are not text); `rejected` the
// desired code the relay refused, if it did.
struct Registered {
    proto::SessionCode assigned;
    std::string code;
    std::optional<std::string> rejected;
};
// Who the viewer is, as far as the relay said; all absent when it said nothing.
struct ViewerInfo {
    std::optional<std::string> display_name;
    std::optional<std::string> phone;
    std::optional<std::string> avatar;
};
}  // namespace pair_progress

using PairProgress = std::variant<pair_progress::Registered, pair_progress::ViewerInfo>;
// Called on the waiting task; must not block.
using PairProgressCallback = std::function<void(const PairProgress&)>;

struct Paired {
    proto::PublicKey viewer_public{};
    // The viewer's address as the relay sees it; none when it did not parse
    // (the session then stays on the relay).
    std::optional<asio::ip::udp::endpoint> viewer_addr;
    std::vector<asio::ip::udp::endpoint> lan_candidates;  // in the order received
    std::optional<proto::SessionCode> assigned;            // none when no HostRegistered came
    std::string code;                                      // its text, empty when none
};
struct PairShutdown {};
using PairOutcome = std::variant<Paired, PairShutdown>;

// Errors: read and decode failures under "await relay messages", and the
// protocol errors "unexpected relay message: {}", "relay error: {}" and
// "relay sent PeerCandidate without PeerConnected". The caller adds
// "wait_for_pair".
asio::awaitable<Result<PairOutcome>> wait_for_pair(transport::RecvHalf& control_recv, ShutdownSignal& shutdown,
                                                   PairProgressCallback progress);

// The nine characters of a code as received, or "?????????".
std::string code_text(const proto::SessionCode& code);

// Socket-address text ("192.0.2.1:5000", "[2001:db8::1]:5000") to an endpoint.
Result<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text);

}  // namespace ov::host_engine
