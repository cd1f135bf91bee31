/*
 * Connects to a Unix socket path, trying again after a pause until an attempt succeeds or the
 * count runs out. The endpoint is built once before the loop, so a path that does not fit fails at
 * once, without retries. Of several failed attempts, only the last error is returned.
 */
#include "ov/host_ipc/connect.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <system_error>

namespace ov::host_ipc {

asio::awaitable<Result<UnixSocket>> connect_with_retry(const std::filesystem::path& path,
                                                       std::uint32_t attempts,
                                                       std::chrono::steady_clock::duration delay) {
    auto executor = co_await asio::this_coro::executor;
    // Zero attempts count as one, so `last` is set whenever the loop ends without a connection.
    const std::uint32_t total = attempts == 0 ? 1 : attempts;
    // A path too long for sun_path makes Asio throw; it is a failed connect like any other.
    asio::local::stream_protocol::endpoint endpoint;
    try {
        endpoint.path(path.string());
    } catch (const std::system_error& e) {
        co_return fail("connect " + path.string() + ": " + e.code().message());
    }
    std::optional<Error> last;
    for (std::uint32_t i = 0; i < total; ++i) {
        // A new socket for each attempt, since one whose connect failed is not reliably reusable.
        UnixSocket socket(executor);
        std::error_code ec;
        co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_return socket;
        last.emplace("connect " + path.string() + ": " + ec.message());
        // No pause after the final attempt: three attempts wait twice.
        if (i + 1 < total) {
            asio::steady_timer timer(executor, delay);
            std::error_code ignored;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
    co_return std::unexpected(std::move(*last));
}

}  // namespace ov::host_ipc
