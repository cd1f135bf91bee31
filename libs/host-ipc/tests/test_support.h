// Running coroutines to completion in a test, on a private io_context.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "ov/host_ipc/unix_socket.h"

namespace ov::host_ipc::test {

// A frame's length word as it goes on the wire: four bytes, big-endian.
inline std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Spawns `task` on `io` and stores its value in `out` when it ends.
template <class T>
void spawn_into(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& out) {
    // co_spawn needs a default-constructible value; Result<UnixSocket> is not.
    auto wrapper = [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
        o.emplace(co_await std::move(t));
    };
    asio::co_spawn(io, wrapper(std::move(task), out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
}

// Runs `task` alone until it ends and returns its value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    spawn_into(io, std::move(task), out);
    io.run();
    io.restart();
    return std::move(*out);
}

struct SocketPair {
    explicit SocketPair(asio::io_context& io) : a(io), b(io) { asio::local::connect_pair(a, b); }
    UnixSocket a;
    UnixSocket b;
};

}  // namespace ov::host_ipc::test
