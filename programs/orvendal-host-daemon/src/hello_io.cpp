#include "hello_io.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <string>

#include "ov/host_ipc/handshake.h"

namespace ov::host_daemon {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<Result<host_ipc::Hello>> read_hello(host_ipc::UnixSocket& socket, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The handshake's own frame limit: a client that has not said who it is
    // gets a few dozen bytes' worth of the daemon's memory, not a whole frame.
    auto outcome = co_await (host_ipc::read_hello_frame(socket) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return fail("no hello within " + std::to_string(limit.count()) + " ms");
    co_return std::move(std::get<0>(outcome));
}

void close_connection(host_ipc::UnixSocket& socket) {
    std::error_code ignored;
    socket.shutdown(host_ipc::UnixSocket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace ov::host_daemon
