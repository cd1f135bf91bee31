// The stream-half seam over a connected Unix stream socket, for local use
// and for tests that want real kernel buffering and partial reads.
#pragma once

#include <asio/local/stream_protocol.hpp>

#include "ov/transport/stream_half.h"

namespace ov::transport {

class SocketSendHalf final : public SendHalf {
public:
    explicit SocketSendHalf(asio::local::stream_protocol::socket& socket) : socket_(&socket) {}
    asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes) override;
    // Shuts down the sending direction; the peer reads end of stream.
    asio::awaitable<Status> finish() override;

private:
    asio::local::stream_protocol::socket* socket_;
};

class SocketRecvHalf final : public RecvHalf {
public:
    explicit SocketRecvHalf(asio::local::stream_protocol::socket& socket) : socket_(&socket) {}
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;

private:
    asio::local::stream_protocol::socket* socket_;
};

// Owns a socket and its two halves. The halves point into this object, so it
// stays where it was made.
class SocketStream {
public:
    explicit SocketStream(asio::local::stream_protocol::socket socket)
        : socket_(std::move(socket)), send_(socket_), recv_(socket_) {}
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    SendHalf& send() { return send_; }
    RecvHalf& recv() { return recv_; }
    asio::local::stream_protocol::socket& socket() { return socket_; }

private:
    asio::local::stream_protocol::socket socket_;
    SocketSendHalf send_;
    SocketRecvHalf recv_;
};

}  // namespace ov::transport
