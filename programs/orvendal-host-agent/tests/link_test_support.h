// Running the agent's link tasks in a test: a private io_context, a
// connected socket pair, and raw frame bytes as the daemon would see them.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ov/host_ipc/unix_socket.h"

namespace ov::host_agent::test {

struct SocketPair {
    explicit SocketPair(asio::io_context& io) : agent(io), daemon(io) { asio::local::connect_pair(agent, daemon); }
    host_ipc::UnixSocket agent;
    host_ipc::UnixSocket daemon;
};

// Runs `task` on `io` until it ends; gives its value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    io.run();
    io.restart();
    return std::move(*out);
}

inline std::vector<std::uint8_t> be32(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// One JSON frame holding `body`, as the daemon writes it.
inline void write_json_frame(host_ipc::UnixSocket& socket, const std::string& body) {
    auto frame = be32(static_cast<std::uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    asio::write(socket, asio::buffer(frame));
}

// The next frame as raw bytes: its length word and its body.
struct RawFrame {
    std::uint32_t word = 0;
    std::vector<std::uint8_t> body;
    std::string text() const { return {body.begin(), body.end()}; }
};

inline std::optional<RawFrame> read_raw_frame(host_ipc::UnixSocket& socket) {
    std::uint8_t header[4];
    std::error_code ec;
    asio::read(socket, asio::buffer(header), ec);
    if (ec) return std::nullopt;
    RawFrame f;
    f.word = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) |
             header[3];
    f.body.resize(f.word & 0x7fffffff);
    asio::read(socket, asio::buffer(f.body), ec);
    if (ec) return std::nullopt;
    return f;
}

}  // namespace ov::host_agent::test
