/*
 * Wraps asio socket reads and writes as coroutines that return errors as values instead of
 * throwing them.
 */
#include "ov/transport/socket_stream.h"

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace ov::transport {

asio::awaitable<Status> SocketSendHalf::write_all(std::span<const std::uint8_t> bytes) {
    asio::error_code ec;
    co_await asio::async_write(*socket_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    co_return Status{};
}

// Closes the sending direction only: the peer reads to the end of the data, and this side can
// still receive.
asio::awaitable<Status> SocketSendHalf::finish() {
    asio::error_code ec;
    socket_->shutdown(asio::local::stream_protocol::socket::shutdown_send, ec);
    if (ec) co_return fail(ec.message());
    co_return Status{};
}

asio::awaitable<Result<std::size_t>> SocketRecvHalf::read_some(std::span<std::uint8_t> out) {
    asio::error_code ec;
    std::size_t n = co_await socket_->async_read_some(asio::buffer(out.data(), out.size()),
                                                      asio::redirect_error(asio::use_awaitable, ec));
    // The peer's orderly end is reported as zero bytes, not as an error, so a reader with a
    // non-empty buffer takes 0 as the end.
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return fail(ec.message());
    co_return n;
}

}  // namespace ov::transport
