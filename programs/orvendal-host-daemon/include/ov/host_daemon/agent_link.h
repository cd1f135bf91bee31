// The daemon's side of "agent.sock": one accepted connection, checked and
// handshaken, handed to the session manager as an AgentConn.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>

#include "ov/base/error.h"
#include "ov/host_daemon/agent_conn.h"
#include "ov/host_daemon/peer_access.h"

namespace ov::host_daemon::agent_link {

using Listener = asio::local::stream_protocol::acceptor;

// Waits for a client, checks its user (root or the console user), reads its
// Hello (at most `hello_timeout`), answers it and returns the connection when
// it was an agent Hello of protocol 5 whose session_id is the peer's user id.
// Clients are taken one at a time. A client of another user is closed
// unanswered; a client that fails the handshake (no Hello in time, a
// connection that ends or sends what is not a Hello, a UI Hello, another
// protocol, a session_id not its own) is answered where the handshake has an
// answer and closed (its sending side first). Both are reported through the
// access's refusal log, once per period for each user with a count, and the
// wait goes on: neither is a failure. Returns an error only when the
// listening socket fails or a peer's user cannot be read.
asio::awaitable<Result<AgentConn>> accept(Listener& listener, const PeerAccess& access,
                                          std::chrono::milliseconds hello_timeout);

}  // namespace ov::host_daemon::agent_link
