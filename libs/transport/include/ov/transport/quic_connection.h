// A QUIC connection and its bidirectional streams, as the rest of the system
// sees them; the QUIC and TLS libraries stay behind this interface.
//
// Every operation runs on the executor of the endpoint that made the
// connection (a single-threaded io_context or a strand); none blocks the
// thread. Waiting operations end early with an error when the awaiting
// coroutine is cancelled.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ov/base/error.h"
#include "ov/transport/stream_half.h"

namespace ov::transport {

namespace detail {
class EndpointCore;
class ConnCore;
struct StreamState;
struct PendingIncoming;
}  // namespace detail

// Why a connection ended.
struct ConnectionError {
    enum class Kind {
        application_closed,   // the peer closed with an application code
        transport_closed,     // the peer closed with a transport error (TLS alerts too)
        locally_closed,       // this side closed it
        handshake_failed,     // this side refused the handshake (ALPN, protocol)
        certificate_refused,  // this side refused the peer's certificate (the pin)
        timed_out,            // idle timeout: the peer fell silent
        handshake_timed_out,  // no handshake within the time limit: the peer never answered
        refused,              // the peer refused the connection attempt
        endpoint_closed,      // the endpoint went away under the connection
    };
    Kind kind = Kind::locally_closed;
    std::uint64_t code = 0;
    std::string reason;

    std::string to_string() const;
    // The text, with the kind's name as the error's kind.
    Error to_error() const { return Error(to_string()).set_kind(std::string(kind_name(kind))); }
    // "certificate-refused", "handshake-timeout", ...: what callers that
    // explain a failure compare an error's kind with.
    static std::string_view kind_name(Kind kind);
};

// Lower values are served first; streams of equal urgency take turns.
inline constexpr std::uint8_t kDefaultUrgency = 3;

class QuicSendStream final : public SendHalf {
public:
    QuicSendStream(std::shared_ptr<detail::ConnCore> conn, std::shared_ptr<detail::StreamState> stream);
    QuicSendStream(QuicSendStream&&) noexcept = default;
    QuicSendStream& operator=(QuicSendStream&&) noexcept = default;
    // Dropping an unfinished send half finishes it: the peer sees a clean end
    // after the bytes written so far.
    ~QuicSendStream() override;

    // Copies the bytes into the stream's send buffer, waiting while the
    // buffer holds too much unacknowledged data; nothing is dropped.
    asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes) override;
    asio::awaitable<Status> finish() override;
    // Abandons the unsent data; the peer's reads fail with the code.
    void reset(std::uint64_t code);
    void set_urgency(std::uint8_t urgency);
    std::int64_t id() const;

    // This stream's backlog and the connection's measures of the line.
    std::optional<SendPathFigures> path_figures() const override;
    asio::awaitable<void> drained_to(std::uint64_t bytes) override;

private:
    std::shared_ptr<detail::ConnCore> conn_;
    std::shared_ptr<detail::StreamState> stream_;
};

class QuicRecvStream final : public RecvHalf {
public:
    QuicRecvStream(std::shared_ptr<detail::ConnCore> conn, std::shared_ptr<detail::StreamState> stream);
    QuicRecvStream(QuicRecvStream&&) noexcept = default;
    QuicRecvStream& operator=(QuicRecvStream&&) noexcept = default;
    // Dropping a receive half before the end asks the peer to stop sending.
    ~QuicRecvStream() override;

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
    // Asks the peer to stop sending (STOP_SENDING with the code).
    void stop(std::uint64_t code);
    std::int64_t id() const;

private:
    std::shared_ptr<detail::ConnCore> conn_;
    std::shared_ptr<detail::StreamState> stream_;
};

struct QuicStream {
    QuicSendStream send;
    QuicRecvStream recv;
};

class QuicConnection {
public:
    QuicConnection(std::shared_ptr<detail::EndpointCore> endpoint, std::shared_ptr<detail::ConnCore> conn);
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;
    // The last holder dropping an open connection closes it with code 0.
    ~QuicConnection();

    // Opens a bidirectional stream, waiting while the peer's stream limit is
    // reached. The peer learns of the stream with its first byte.
    asio::awaitable<Result<QuicStream>> open_bi(std::uint8_t urgency = kDefaultUrgency);
    // The next stream the peer opened.
    asio::awaitable<Result<QuicStream>> accept_bi();

    // Closes with an application code and reason that reach the peer.
    void close(std::uint64_t code, std::string_view reason);
    // Waits until the connection has ended and says why.
    asio::awaitable<ConnectionError> closed();
    // Why the connection ended; nullopt while it is open.
    std::optional<ConnectionError> close_error() const;

    asio::ip::udp::endpoint remote_address() const;
    bool is_dialled() const;

private:
    std::shared_ptr<detail::EndpointCore> endpoint_;
    std::shared_ptr<detail::ConnCore> conn_;
};

}  // namespace ov::transport
