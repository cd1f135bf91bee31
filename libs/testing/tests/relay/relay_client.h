// A bare relay client for the fixture's own tests: dial the test relay with
// its pin, send one ClientHello, read RelayHello frames (compiled once, in
// relay_client.cpp). Runs coroutines on a private io_context, each bounded in
// time.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "ov/proto/json.h"
#include "ov/proto/relay_handshake.h"
#include "ov/testing/test_relay.h"
#include "ov/transport/p2p_probe.h"
#include "ov/transport/quic_endpoint.h"
#include "ov/transport/stream_framing.h"

namespace ov::testing::test {

using namespace std::chrono_literals;

// Drives one coroutine to its end on the calling thread and hands back its value. An exception
// from the task is rethrown here, and passing the limit throws too, so a stuck step fails its test
// instead of hanging it.
template <class T>
T run_for(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = 10s) {
    // Shared, not local, state: after a timeout this function has returned, but the coroutine is
    // still pending in io and may write its result when io next runs.
    auto done = std::make_shared<std::optional<T>>();
    auto failure = std::make_shared<std::exception_ptr>();
    auto finished = std::make_shared<bool>(false);
    // The lambda captures nothing and takes both values as parameters, because parameters are
    // moved into the coroutine's frame while captures would die with the lambda object.
    auto wrapper = [](asio::awaitable<T> t, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
        out->emplace(co_await std::move(t));
    };
    asio::co_spawn(io, wrapper(std::move(task), done), [failure, finished](std::exception_ptr e) {
        *finished = true;
        *failure = e;
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    // An io_context that ran out of work stays stopped and would return at once, so it must be
    // restarted before it is run again.
    io.restart();
    while (!*finished && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
    // Finishing is checked before the exception: only a finished task has set its failure, and
    // only one without a failure has filled the value returned below.
    if (!*finished) throw std::runtime_error("coroutine did not finish in time");
    if (*failure) std::rethrow_exception(*failure);
    return std::move(**done);
}

// Gives connections time to send, receive and fire timers between steps, since nothing on io moves
// unless some call runs it.
inline void drain(asio::io_context& io, std::chrono::milliseconds d = 50ms) {
    io.restart();
    io.run_for(d);
}

struct RelayClient {
    std::shared_ptr<transport::QuicEndpoint> endpoint;
    std::shared_ptr<transport::QuicConnection> conn;
    std::optional<transport::QuicStream> control;

    static asio::awaitable<Result<RelayClient>> dial(asio::any_io_executor ex, std::string relay_addr,
                                                     transport::Fingerprint pin);
    asio::awaitable<Status> send(const proto::ClientHello& hello);
    asio::awaitable<Result<proto::RelayHello>> next();
};

// The text must be a valid code: the parse result is dereferenced unchecked.
inline proto::SessionCode code_of(const char* digits) { return *proto::SessionCode::parse(digits); }

inline proto::PublicKey key_of(std::uint8_t fill) {
    proto::PublicKey k{};
    k.fill(fill);
    return k;
}

}  // namespace ov::testing::test
