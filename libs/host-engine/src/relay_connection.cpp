/*
 * Connects to the relay over QUIC and opens the bidirectional control stream on that connection.
 * Resolving the address, making the endpoint, connecting and opening the stream follow in that
 * order, and a failure in one of them ends the attempt with its error. The caller gets endpoint,
 * connection and both stream halves together, while a detached watcher shares the connection and
 * logs why it closed.
 */
#include "ov/host_engine/relay_connection.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "engine_log.h"
#include "ov/transport/fingerprint.h"
#include "ov/transport/p2p_probe.h"
#include "ov/transport/relay_address.h"

namespace ov::host_engine {

namespace {

// The pointer is taken by value: the watcher's share keeps the connection object alive until
// closed() has given its reason.
asio::awaitable<void> watch_relay(std::shared_ptr<transport::QuicConnection> connection) {
    const auto reason = co_await connection->closed();
    engine_log().info("relay QUIC connection closed", "reason", reason.to_string());
}

asio::awaitable<Result<RelayConnection>> connect(std::string relay_addr,
                                                 std::optional<std::string> relay_tls_fingerprint) {
    auto resolved = co_await transport::resolve_relay(relay_addr);
    if (!resolved) co_return fail(std::move(resolved).error());

    std::optional<transport::Fingerprint> pin;
    if (relay_tls_fingerprint) {
        auto parsed = transport::parse_fingerprint_hex(*relay_tls_fingerprint);
        if (parsed)
            pin = *parsed;
        else
            engine_log().warn("relay_tls_fingerprint does not parse; refusing to connect without a pin", "error", parsed.error(), "fp",
                              *relay_tls_fingerprint);
    }
    // Port 0 lets the system choose a free local port, on all IPv4 interfaces.
    const asio::ip::udp::endpoint any(asio::ip::address_v4::any(), 0);
    auto endpoint = transport::peer_endpoint_pinned(co_await asio::this_coro::executor, any, pin);
    if (!endpoint) co_return fail(std::move(endpoint).error());

    engine_log().info("connecting to relay", "relay_addr", transport::endpoint_text(*resolved));
    auto connection = co_await (*endpoint)->connect(*resolved, std::string(kRelayServerName));
    if (!connection) co_return fail(std::move(connection).error());
    // Started before the stream is opened, so a connection that closes during open_bi() is logged
    // too. The pointer is copied, not moved, as it is still needed below.
    start_relay_watcher(co_await asio::this_coro::executor, *connection);

    auto stream = co_await (*connection)->open_bi();
    if (!stream) co_return fail(std::move(stream).error());
    RelayConnection out;
    out.endpoint = std::move(*endpoint);
    out.connection = std::move(*connection);
    out.control_send = std::make_unique<transport::QuicSendStream>(std::move(stream->send));
    out.control_recv = std::make_unique<transport::QuicRecvStream>(std::move(stream->recv));
    co_return out;
}

}  // namespace

void start_relay_watcher(const asio::any_io_executor& executor, std::shared_ptr<transport::QuicConnection> connection) {
    asio::co_spawn(executor, watch_relay(std::move(connection)), asio::detached);
}

// Both strings are taken by value and moved on, so the coroutines own them across their
// suspensions and the caller's copies may go.
asio::awaitable<Result<RelayConnection>> connect_to_relay(std::string relay_addr,
                                                          std::optional<std::string> relay_tls_fingerprint) {
    auto result = co_await connect(std::move(relay_addr), std::move(relay_tls_fingerprint));
    co_return context(std::move(result), "connect_to_relay");
}

}  // namespace ov::host_engine
