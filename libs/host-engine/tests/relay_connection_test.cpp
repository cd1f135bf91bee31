/*
 * Checks how the host dials a relay and pins its certificate, against a real QUIC endpoint on
 * loopback. Both sides share one io_context, so the relay's coroutines advance only while the test
 * runs it. The right pin is taken from the endpoint's own certificate; the tests then omit it,
 * spoil it or use it as it is. The last test goes on to the control stream and to the watcher that
 * logs when the connection closes.
 */
#include "ov/host_engine/relay_connection.h"

#include <gtest/gtest.h>

#include "engine_test_support.h"
#include "ov/base/log.h"
#include "ov/host_engine/registration.h"
#include "ov/transport/fingerprint.h"

namespace ov::host_engine {
namespace {

using test::run;
using namespace std::chrono_literals;

// A relay endpoint on loopback that accepts one connection.
struct LoopbackRelay {
    asio::io_context io;
    std::shared_ptr<transport::QuicEndpoint> endpoint;

    LoopbackRelay() {
        transport::EndpointConfig config;
        config.verifier = std::make_shared<const transport::FingerprintVerifier>(
            std::string(transport::kPeerServerName), transport::Fingerprint{});
        // Port 0 lets the system choose a free port, which addr() reads back, so tests do not
        // compete for a fixed one.
        endpoint = *transport::QuicEndpoint::create(io.get_executor(), {asio::ip::address_v4::loopback(), 0}, config);
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(endpoint->local_addr()->port()); }
    // Hex text of the certificate's fingerprint, the form in which connect_to_relay takes its pin.
    std::string fingerprint() const {
        return transport::to_hex(transport::certificate_fingerprint(endpoint->certificate_der()));
    }
};

TEST(ConnectToRelay, WithoutAUsablePinNothingIsDialled) {
    struct Case {
        const char* name;
        std::optional<std::string> fp;
        bool warns;
    };
    // The second row has 64 characters that are not hex digits, the third has hex digits but too
    // few. Both log a warning that a missing pin does not, and all three end in the same error.
    for (const auto& c : std::vector<Case>{{"no fingerprint", std::nullopt, false},
                                           {"not hex", std::string(64, 'g'), true},
                                           {"too short", std::string("abcd"), true}}) {
        SCOPED_TRACE(c.name);
        LoopbackRelay relay;
        log::Capture capture;
        auto conn = run(relay.io, connect_to_relay(relay.addr(), c.fp));
        ASSERT_FALSE(conn);
        EXPECT_TRUE(conn.error().to_string().starts_with(
            "connect_to_relay: peer_endpoint_pinned called with None fingerprint in a release build"))
            << conn.error().to_string();
        EXPECT_EQ(capture.count("relay_tls_fingerprint does not parse; refusing to connect without a pin"),
                  c.warns ? 1u : 0u);
        // No such line means the refusal came before the dialling step.
        EXPECT_EQ(capture.count("connecting to relay"), 0u);
    }
}

TEST(ConnectToRelay, AnAddressThatDoesNotResolve) {
    asio::io_context io;
    // The pin is well formed, so the failure comes from the address, which has no port.
    auto conn = run(io, connect_to_relay("127.0.0.1", std::string(64, 'a')));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().to_string().starts_with("connect_to_relay: ")) << conn.error().to_string();
}

TEST(ConnectToRelay, ARelayWithAnotherCertificateFailsTheHandshake) {
    LoopbackRelay relay;
    auto wrong = relay.fingerprint();
    // Changing one digit keeps the pin parseable, so it passes the format check and fails when
    // compared with the certificate.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    asio::co_spawn(relay.io, [](auto ep) -> asio::awaitable<void> {
        auto accepted = co_await ep->accept();
        EXPECT_FALSE(accepted);
    }(relay.endpoint), asio::detached);
    auto conn = run(relay.io, connect_to_relay(relay.addr(), wrong));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().to_string().starts_with(
        "connect_to_relay: invalid peer certificate: relay cert fingerprint mismatch"))
        << conn.error().to_string();
}

// Hands the connection out through out before it waits for a stream, so the caller can close it
// later and it outlives this coroutine. The object behind out must live until the coroutine ends.
asio::awaitable<Result<std::vector<std::uint8_t>>> relay_reads_first_frame(
    std::shared_ptr<transport::QuicEndpoint> relay, std::shared_ptr<transport::QuicConnection>& out) {
    auto conn = co_await relay->accept();
    if (!conn) co_return std::unexpected(conn.error());
    out = *conn;
    // A QUIC peer learns of a stream when something is sent on it, so this waits until the host
    // writes its first message.
    auto stream = co_await (*conn)->accept_bi();
    if (!stream) co_return std::unexpected(stream.error());
    co_return co_await transport::recv_framed(stream->recv, 65536);
}

TEST(ConnectToRelay, PinnedConnectionControlStreamAndWatcher) {
    LoopbackRelay relay;
    log::Capture capture;
    std::shared_ptr<transport::QuicConnection> relay_side;
    // Empty until the relay side has finished; the Result inside then tells whether a frame was
    // read.
    auto received = std::make_shared<std::optional<Result<std::vector<std::uint8_t>>>>();
    asio::co_spawn(relay.io, [](auto ep, auto& side, auto out) -> asio::awaitable<void> {
        out->emplace(co_await relay_reads_first_frame(ep, side));
    }(relay.endpoint, relay_side, received), asio::detached);

    // Upper-case hex pins as well.
    auto fp = relay.fingerprint();
    for (auto& ch : fp) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto conn = run(relay.io, connect_to_relay(relay.addr(), fp));
    ASSERT_TRUE(conn) << conn.error().to_string();
    EXPECT_EQ(capture.count("connecting to relay"), 1u);
    Registration r;
    r.password = "pw";
    auto m = build_register_host(r, proto::PublicKey{}, {});
    ASSERT_TRUE(run(relay.io, send_register_host(*conn->control_send, m)));
    // A completed send does not mean that the relay has read the frame, so the context is run
    // until the result appears, for at most 5 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!*received && std::chrono::steady_clock::now() < deadline) relay.io.run_one_for(20ms);
    ASSERT_TRUE(*received && **received);
    EXPECT_EQ(std::string((**received)->begin(), (**received)->end()), proto::to_json(proto::ClientHello{m}));

    // The watcher reports the relay closing the connection.
    relay_side->close(7, "bye");
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (capture.count("relay QUIC connection closed") == 0 && std::chrono::steady_clock::now() < until)
        relay.io.run_one_for(20ms);
    EXPECT_EQ(capture.count("relay QUIC connection closed"), 1u);
}

}  // namespace
}  // namespace ov::host_engine
