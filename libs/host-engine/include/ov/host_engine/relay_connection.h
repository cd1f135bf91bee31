// The host's connection to the relay: one QUIC endpoint (which later also
// serves the direct-path probe), the pinned connection, and the control
// stream on which registration, pairing and then the primary stream run.
//
// Run on a single-threaded io_context or a strand: the endpoint and every
// stream of it belong to the executor the connection was made on.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ov/base/error.h"
#include "ov/transport/quic_connection.h"
#include "ov/transport/quic_endpoint.h"
#include "ov/transport/stream_half.h"

namespace ov::host_engine {

// The relay's certificate must be the pinned one; the name only has to be
// other than the exempt "peer".
inline constexpr std::string_view kRelayServerName = "localhost";

using SendStream = std::unique_ptr<transport::SendHalf>;
using RecvStream = std::unique_ptr<transport::RecvHalf>;

struct RelayConnection {
    std::shared_ptr<transport::QuicEndpoint> endpoint;
    std::shared_ptr<transport::QuicConnection> connection;
    SendStream control_send;  // the first stream the host opened
    RecvStream control_recv;
};

// Resolves the address, pins the fingerprint (a text that does not parse is
// logged and treated as no pin, and without a pin nothing is dialled),
// connects, starts the connection watcher and opens the control stream.
// Errors carry the context "connect_to_relay".
asio::awaitable<Result<RelayConnection>> connect_to_relay(std::string relay_addr,
                                                          std::optional<std::string> relay_tls_fingerprint);

// Logs "relay QUIC connection closed" with the reason once the connection
// has closed; holds its own handle until then. Started by connect_to_relay.
void start_relay_watcher(const asio::any_io_executor& executor, std::shared_ptr<transport::QuicConnection> connection);

}  // namespace ov::host_engine
