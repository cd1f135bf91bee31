// Running stream coroutines to completion in a test, over a real Unix
// socket pair.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ov/transport/socket_stream.h"

namespace ov::transport::stream_test {

// Runs the coroutine (and whatever else is queued on `io`) until all is done.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// Two connected ends; `raw` is the peer's plain socket for writing or
// reading bytes that the code under test must cope with.
struct SocketPair {
    asio::io_context io;
    std::optional<SocketStream> stream;
    asio::local::stream_protocol::socket raw{io};

    SocketPair() {
        asio::local::stream_protocol::socket ours(io);
        asio::local::connect_pair(ours, raw);
        stream.emplace(std::move(ours));
    }

    void write_raw(const std::vector<std::uint8_t>& bytes) { asio::write(raw, asio::buffer(bytes)); }
    void end_raw() { raw.shutdown(asio::local::stream_protocol::socket::shutdown_send); }
    // Everything the peer has received until `stream` shut down its sending
    // side.
    std::vector<std::uint8_t> read_raw_to_end() {
        std::vector<std::uint8_t> out;
        asio::error_code ec;
        asio::read(raw, asio::dynamic_buffer(out), ec);
        return out;
    }
};

inline std::vector<std::uint8_t> frame_bytes(std::uint32_t announced, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out(4 + payload.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(announced >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace ov::transport::stream_test

#include "ov/proto/json.h"

namespace ov::transport::stream_test {

// A small message with a JSON form, standing in for the handshake and input
// messages.
struct Ping {
    std::uint32_t seq = 0;
    std::string note;
    bool operator==(const Ping&) const = default;
};
constexpr auto json_schema(proto::type_tag<Ping>) {
    return proto::record<Ping>("Ping", proto::field("seq", &Ping::seq), proto::field("note", &Ping::note));
}

}  // namespace ov::transport::stream_test
