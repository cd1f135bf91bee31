// The Hello / HelloAck exchange that opens every local connection. The
// connecting side speaks first; the accepting side answers exactly once and,
// unless it answered ok, closes the connection.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>

#include "ov/base/error.h"
#include "ov/host_ipc/hello.h"
#include "ov/host_ipc/unix_socket.h"

namespace ov::host_ipc {

// Which of the daemon's two sockets a connection arrived on.
enum class SocketRole : std::uint8_t { Agent, Ui };

// Largest Hello or HelloAck body either side reads. Both are a few dozen
// bytes; the general frame limit would let a client that never says hello
// hold 64 MiB of the daemon's memory.
inline constexpr std::uint32_t kMaxHandshakeFrameBody = 64 * 1024;

// The reason given to a UI client that knocks on the agent socket.
inline constexpr std::string_view kExpectedAgentHello = "expected Hello::Agent on the agent socket";

// The accepting side's answer to `hello` on `socket`: on the agent socket a ui
// Hello is rejected and an agent Hello of another version gets
// version_mismatch; on the UI socket everything but a ui Hello of this
// version gets version_mismatch.
HelloAck answer_hello(SocketRole socket, const Hello& hello);

// Accepting side: reads the Hello (a frame that is not one fails with the
// framing error, one over kMaxHandshakeFrameBody with "frame too large: <n>"
// before its body is read), writes the answer and returns the Hello when it was ok.
// Otherwise fails with "handshake refused: <answer>". Every failure closes
// the socket.
asio::awaitable<Result<Hello>> accept_handshake(UnixSocket& socket, SocketRole role);

// Accepting side, for an acceptor that judges the Hello itself: reads only
// the Hello, under the same limit and with the same errors as
// accept_handshake, and leaves the socket open.
asio::awaitable<Result<Hello>> read_hello_frame(UnixSocket& socket);

// Connecting side: writes `hello`, reads one HelloAck. Every failure closes
// the socket; an answer other than ok fails with "daemon rejected agent
// handshake: <answer>" (agent Hello) or "daemon handshake rejected: <answer>"
// (ui Hello), the answer in its log form.
asio::awaitable<Status> connect_handshake(UnixSocket& socket, const Hello& hello);

}  // namespace ov::host_ipc
