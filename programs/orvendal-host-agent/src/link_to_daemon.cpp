#include <string>

#include "ov/host_agent/agent_run.h"
#include "ov/host_ipc/connect.h"
#include "ov/host_ipc/handshake.h"
#include "ov/host_ipc/hello.h"

namespace ov::host_agent {

asio::awaitable<Result<host_ipc::UnixSocket>> link_to_daemon(const AgentSettings& settings) {
    auto socket = co_await host_ipc::connect_with_retry(settings.socket_path, settings.connect_attempts,
                                                        settings.connect_delay);
    if (!socket) {
        // A named text: GCC 12 misreads a long literal's copy into the
        // coroutine frame as out of bounds.
        static const std::string kContext = "connect daemon agent socket";
        co_return std::unexpected(std::move(socket).error().context(kContext));
    }
    if (auto ok = co_await host_ipc::connect_handshake(*socket, host_ipc::agent_hello()); !ok)
        co_return std::unexpected(std::move(ok).error());
    co_return std::move(*socket);
}

}  // namespace ov::host_agent
