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
// A client of another user is closed unanswered, reported through the
// access's refusal log, and the wait goes on: a refusal is no failure.
// Every failure closes the connection (its sending side first) and returns
// the error; nothing is logged for it here.
asio::awaitable<Result<AgentConn>> accept(Listener& listener, const PeerAccess& access,
                                          std::chrono::milliseconds hello_timeout);

}  // namespace ov::host_daemon::agent_link
