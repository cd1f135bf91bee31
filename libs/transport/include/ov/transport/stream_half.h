// One direction of a bidirectional byte stream: the seam between the framing
// and sealing layers and whatever carries the bytes (a QUIC stream, a Unix
// socket, an in-memory pipe in tests).
//
// A half is used by one task at a time. Operations complete on the executor
// of the carrier; they never block the thread.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ov/base/error.h"
#include "ov/transport/send_path.h"

namespace ov::transport {

// The kinds of the error of a read or a write on a stream that the peer
// ended: it reset the stream, finished it before what was read was whole, or
// asked this side to stop sending. (A connection that ended gives its own
// kind, ConnectionError::kind_name.)
inline constexpr std::string_view kStreamResetKind = "stream-reset";
inline constexpr std::string_view kStreamFinishedKind = "stream-finished";
inline constexpr std::string_view kStreamStoppedKind = "stream-stopped";

class SendHalf {
public:
    virtual ~SendHalf() = default;
    // Writes every byte, waiting while the carrier's buffer is full. Fails
    // with the carrier's own error text (reset by peer, connection lost).
    virtual asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes) = 0;
    // Ends this direction cleanly; the peer reads end of stream after the
    // bytes already written.
    virtual asio::awaitable<Status> finish() = 0;

    // What the path under this half measures; nothing for a carrier that
    // measures nothing (a socket, a memory pipe), whose writes simply wait.
    virtual std::optional<SendPathFigures> path_figures() const { return std::nullopt; }
    // Completes once at most `bytes` written on this half are still unsent,
    // or once the half can send nothing more (its next write then fails);
    // at once for a carrier without figures. Ends early when the awaiting
    // coroutine is cancelled.
    virtual asio::awaitable<void> drained_to(std::uint64_t bytes);
};

class RecvHalf {
public:
    virtual ~RecvHalf() = default;
    // Reads at least one byte into `out` (non-empty), or returns 0 at a clean
    // end of stream. Fails with the carrier's error text (reset, lost).
    virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
    // Fills `out` completely. An end of stream first fails with
    // "stream finished early ({} bytes read)".
    virtual asio::awaitable<Status> read_exact(std::span<std::uint8_t> out);
};

// Whether a failed read means the stream ended in good order rather than by a
// fault: the peer finished the stream between records or closed the
// connection with application code 0, or this side closed it (the session is
// ending). A reset, a timeout, a transport error or a bad record is a fault.
bool ended_in_good_order(const Error& read_error);

}  // namespace ov::transport
