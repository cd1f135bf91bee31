// Loopback QUIC endpoints and bounded coroutine runs for the transport tests.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "ov/transport/quic_endpoint.h"

namespace ov::transport::test {

using namespace std::chrono_literals;
using asio::ip::udp;

// Port 0 makes the system pick a free port, so endpoints in one process don't collide; addr_of
// reads the chosen port back.
inline udp::endpoint loopback(std::uint16_t port = 0) { return {asio::ip::address_v4::loopback(), port}; }

// Runs the coroutine until it completes; fails the test (by throwing) when
// it has not after `limit`. Other work on `io` keeps running meanwhile.
template <class T>
T run_for(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = 20s) {
    // The result slots are shared with the spawned coroutine because a time-out throws while that
    // coroutine may still be suspended on `io`; it can then write its result later without
    // touching this dead frame.
    auto done = std::make_shared<std::optional<T>>();
    auto failure = std::make_shared<std::exception_ptr>();
    auto finished = std::make_shared<bool>(false);
    // Task and slot are passed as parameters, which live in the coroutine frame. Captures would
    // live in this lambda object, which is gone once run_for returns or throws.
    auto wrapper = [](asio::awaitable<T> t, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
        out->emplace(co_await std::move(t));
    };
    // The handler runs whether the task returned or threw, so `finished` marks the end and a
    // non-null `failure` marks an exception.
    asio::co_spawn(io, wrapper(std::move(task), done), [failure, finished](std::exception_ptr e) {
        *finished = true;
        *failure = e;
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    // An earlier run that ran out of work leaves the context stopped, and without the restart
    // run_one_for would return without running anything.
    io.restart();
    // Each pass runs at most one handler or waits up to 50 ms, so the flag and the deadline are
    // checked again between handlers.
    while (!*finished && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(50));
    if (!*finished) throw std::runtime_error("coroutine did not finish in time");
    // This must come before the dereference below: a task that threw left `done` empty.
    if (*failure) std::rethrow_exception(*failure);
    return std::move(**done);
}

// Lets queued work (close packets, acknowledgements) run for a moment.
inline void drain(asio::io_context& io, std::chrono::milliseconds d = 50ms) {
    io.restart();
    io.run_for(d);
}

inline std::shared_ptr<const TransportSettings> settings(std::chrono::seconds keep_alive,
                                                         std::chrono::milliseconds idle) {
    auto s = std::make_shared<TransportSettings>();
    s->keep_alive = keep_alive;
    s->max_idle_timeout = idle;
    return s;
}

struct EndpointOptions {
    std::optional<Fingerprint> pin;          // none: a pin that matches nothing
    std::string alpn = std::string(kAlpn);
    // A keep-alive every 3 s fits several times into the 15 s idle time-out, so a quiet connection
    // stays open.
    std::shared_ptr<const TransportSettings> transport = settings(3s, 15s);
};

inline std::shared_ptr<QuicEndpoint> make_endpoint(asio::io_context& io, EndpointOptions opts = {}) {
    EndpointConfig config;
    Fingerprint pin{};
    if (opts.pin) pin = *opts.pin;
    config.verifier = std::make_shared<const FingerprintVerifier>(std::string(kPeerServerName), pin);
    config.alpn = opts.alpn;
    // Both roles get the same settings, so an endpoint can dial or accept alike.
    config.server_transport = opts.transport;
    config.client_transport = opts.transport;
    auto ep = QuicEndpoint::create(io.get_executor(), loopback(), std::move(config));
    if (!ep) throw std::runtime_error(ep.error().to_string());
    return *ep;
}

inline udp::endpoint addr_of(const QuicEndpoint& ep) { return *ep.local_addr(); }

struct ConnPair {
    std::shared_ptr<QuicConnection> dialled;
    std::shared_ptr<QuicConnection> accepted;
};

// Dials `server` from `client` and accepts it; both results as they came.
inline std::pair<Result<std::shared_ptr<QuicConnection>>, Result<std::shared_ptr<QuicConnection>>> dial_and_accept(
    asio::io_context& io, QuicEndpoint& client, QuicEndpoint& server, std::string server_name) {
    auto accepted = std::make_shared<std::optional<Result<std::shared_ptr<QuicConnection>>>>();
    auto accept_task = [](QuicEndpoint& ep, auto out) -> asio::awaitable<void> { out->emplace(co_await ep.accept()); };
    // co_spawn only queues the accept; it starts once run_for below runs `io`. `server` is held by
    // reference and must outlive it.
    asio::co_spawn(io, accept_task(server, accepted), asio::detached);
    auto dialled = run_for(io, client.connect(addr_of(server), std::move(server_name)));
    // The dial can complete before the accept does, so the accept gets up to 10 s more.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!*accepted && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
    if (!*accepted) throw std::runtime_error("accept did not finish");
    return {std::move(dialled), std::move(**accepted)};
}

inline ConnPair connected(asio::io_context& io, QuicEndpoint& client, QuicEndpoint& server,
                          std::string server_name = std::string(kPeerServerName)) {
    auto [d, a] = dial_and_accept(io, client, server, std::move(server_name));
    if (!d) throw std::runtime_error("dial: " + d.error().to_string());
    if (!a) throw std::runtime_error("accept: " + a.error().to_string());
    return {*d, *a};
}

// The same seed gives the same bytes on each run, since the generator's sequence is fixed by the
// standard; the cast keeps the low 8 bits of each output.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// Reads a stream to its end.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(RecvHalf& r) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = co_await r.read_some(buf);
        // An error discards what was read so far; only a read of zero bytes, the end of the
        // stream, returns the data.
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return out;
        // Only the filled part is appended: a read of 1000 bytes adds the first 1000 of the 65536
        // in `buf`.
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

}  // namespace ov::transport::test
