/*
 * Plays the remote side of a QUIC session on one io_context. Accepting runs in the background and
 * fills a shared slot while the caller drives the context; sending and reading are coroutines the
 * caller awaits.
 */
#include "engine_over_quic_support.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <string>

#include "ov/host_engine/session_frame.h"
#include "ov/proto/json.h"
#include "ov/transport/fingerprint.h"
#include "ov/transport/stream_framing.h"

namespace ov::host_engine::test {

std::shared_ptr<transport::QuicEndpoint> loopback_endpoint(asio::io_context& io) {
    transport::EndpointConfig config;
    config.verifier = std::make_shared<const transport::FingerprintVerifier>(
        std::string(transport::kPeerServerName), transport::Fingerprint{});
    return *transport::QuicEndpoint::create(io.get_executor(), {asio::ip::address_v4::loopback(), 0}, config);
}

std::shared_ptr<Accepted> accept_one(asio::io_context& io, std::shared_ptr<transport::QuicEndpoint> ep) {
    auto out = std::make_shared<Accepted>();
    // The pointers go in as parameters, not captures: the coroutine frame keeps its parameters,
    // while the lambda object is gone after this statement.
    asio::co_spawn(
        io,
        [](std::shared_ptr<transport::QuicEndpoint> ep,
           std::shared_ptr<Accepted> out) -> asio::awaitable<void> {
            auto conn = co_await ep->accept();
            if (!conn) co_return;
            // Set before the stream is awaited, so a caller can see `conn` filled while `stream`
            // is still empty. A failed accept leaves its field empty, so wait with a time limit.
            out->conn = *conn;
            auto stream = co_await (*conn)->accept_bi();
            if (stream) out->stream.emplace(std::move(*stream));
        }(std::move(ep), out),
        asio::detached);
    return out;
}

asio::awaitable<Status> send_relay_hello(transport::SendHalf& s, const proto::RelayHello& message) {
    const std::string text = proto::to_json(message);
    co_return co_await transport::send_framed(s, bytes(text));
}

asio::awaitable<Result<Frame>> read_frame_after_gap(transport::RecvHalf& stream, e2e_crypto::AeadKey& key,
                                                    int& skipped) {
    auto record = co_await transport::recv_framed(stream, 1u << 20);
    if (!record) co_return std::unexpected(record.error());
    // Each try is set from this fixed base, whatever a failed open does to the counter. With base
    // 4 the tries are 4, 5, 6 and 7; a record that opens at 6 gives `skipped` 2.
    const auto base = key.counter();
    for (std::uint64_t gap = 0; gap < 4; ++gap) {
        e2e_crypto::AeadKeyTestPeer::set_counter(key, base + gap);
        auto plain = key.open(*record);
        if (!plain) continue;
        skipped = static_cast<int>(gap);
        auto view = parse_frame(*plain);
        if (!view) co_return std::unexpected(view.error());
        // The payload is copied into the frame because `plain` ends with this coroutine.
        co_return Frame{view->header, {view->payload.begin(), view->payload.end()}};
    }
    co_return fail("no counter value within reach opens the record");
}

}  // namespace ov::host_engine::test
