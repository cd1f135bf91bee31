// The far ends of the engine-over-QUIC test: loopback endpoints that play
// the relay and the viewer, and what they send and read. Compiled apart from
// the test, whose one long scenario is heavy enough by itself.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>

#include "engine_test_support.h"
#include "ov/base/error.h"
#include "ov/e2e_crypto/aead_key.h"
#include "ov/proto/relay_handshake.h"
#include "ov/transport/quic_connection.h"
#include "ov/transport/quic_endpoint.h"

namespace ov::host_engine::test {

// A QUIC endpoint on 127.0.0.1 at a port of the system's choosing.
std::shared_ptr<transport::QuicEndpoint> loopback_endpoint(asio::io_context& io);

// The first connection `ep` accepts and the first stream on it, once they
// have come.
struct Accepted {
    std::shared_ptr<transport::QuicConnection> conn;
    std::optional<transport::QuicStream> stream;
};
std::shared_ptr<Accepted> accept_one(asio::io_context& io, std::shared_ptr<transport::QuicEndpoint> ep);

// One relay message in a plain frame, as the relay sends it before pairing.
asio::awaitable<Status> send_relay_hello(transport::SendHalf& s, const proto::RelayHello& message);

// Opens the next record, allowing for records the host sealed but never
// delivered (a write that failed still used its counter): a viewer tries the
// next few counter values. `skipped` is how many it passed over.
asio::awaitable<Result<Frame>> read_frame_after_gap(transport::RecvHalf& stream, e2e_crypto::AeadKey& key,
                                                    int& skipped);

}  // namespace ov::host_engine::test
