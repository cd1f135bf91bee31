// Handshakes between two loopback endpoints: the pin, the "peer" exemption,
// ALPN, and close codes that reach the other side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quic_test_support.h"

namespace ov::transport::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

Fingerprint pin_of(const QuicEndpoint& ep) { return certificate_fingerprint(ep.certificate_der()); }

// Flips one bit of byte 5. That byte lies within the first eight, which are the ones the mismatch
// message prints, so the expected and actual prefixes are sure to differ.
Fingerprint altered(Fingerprint f) {
    f[5] ^= 0x01;
    return f;
}

// Runs both ends in one coroutine, step after step. That works because the 15-byte message fits in
// the buffers: the write and finish complete before anyone reads. A payload larger than the
// flow-control window would hang here and need a concurrent reader. The accept comes after the
// write because the other side hears of a stream only through its first bytes.
asio::awaitable<Result<std::string>> echo_once(std::shared_ptr<QuicConnection> dialled,
                                               std::shared_ptr<QuicConnection> accepted) {
    auto s = co_await dialled->open_bi();
    if (!s) co_return std::unexpected(s.error());
    const std::string msg = "hello over quic";
    if (auto w = co_await s->send.write_all(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size())); !w)
        co_return std::unexpected(w.error());
    if (auto f = co_await s->send.finish(); !f) co_return std::unexpected(f.error());
    auto in = co_await accepted->accept_bi();
    if (!in) co_return std::unexpected(in.error());
    // Reads up to the sender's finish, so leaving out either finish() would make the matching read
    // wait.
    auto got = co_await read_to_end(in->recv);
    if (!got) co_return std::unexpected(got.error());
    // And back on the same stream.
    if (auto w = co_await in->send.write_all(*got); !w) co_return std::unexpected(w.error());
    if (auto f = co_await in->send.finish(); !f) co_return std::unexpected(f.error());
    auto back = co_await read_to_end(s->recv);
    if (!back) co_return std::unexpected(back.error());
    co_return std::string(back->begin(), back->end());
}

TEST(QuicHandshake, PinnedDialCarriesAStreamBothWays) {
    asio::io_context io;
    auto server = make_endpoint(io);
    // The pin comes from the server's own certificate, so the server has to exist before the
    // client.
    auto client = make_endpoint(io, {.pin = pin_of(*server)});
    auto c = connected(io, *client, *server, "localhost");
    EXPECT_TRUE(c.dialled->is_dialled());
    EXPECT_FALSE(c.accepted->is_dialled());
    EXPECT_EQ(c.dialled->remote_address(), addr_of(*server));
    EXPECT_EQ(c.accepted->remote_address(), addr_of(*client));
    auto r = run_for(io, echo_once(c.dialled, c.accepted));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, "hello over quic");
}

TEST(QuicHandshake, ServerNameDecidesWhetherThePinApplies) {
    struct Case {
        const char* server_name;
        bool right_pin;
        bool accepted;
    } cases[] = {
        {"localhost", true, true},
        {"localhost", false, false},
        {"peer", false, true},  // exempt whatever the certificate
        {"Peer", false, false}, // the exemption is byte for byte
        {"Peer", true, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.server_name) + (tc.right_pin ? " right pin" : " wrong pin"));
        asio::io_context io;
        auto server = make_endpoint(io);
        // The wrong pin is the right one with a single bit changed, so a near match has to be
        // refused as well.
        auto pin = tc.right_pin ? pin_of(*server) : altered(pin_of(*server));
        auto client = make_endpoint(io, {.pin = pin});
        auto [dialled, accepted] = dial_and_accept(io, *client, *server, tc.server_name);
        EXPECT_EQ(dialled.has_value(), tc.accepted) << (dialled ? "" : dialled.error().to_string());
        EXPECT_EQ(accepted.has_value(), tc.accepted);
        // EXPECT does not stop the test, so `dialled` is checked again before its error is read.
        if (!tc.accepted && !dialled) {
            // Eight bytes make 16 hex digits on each side of the message: first the pin that was
            // configured, then the fingerprint of the certificate the server really showed.
            auto expected = to_hex(std::span(pin).first(8));
            auto real = pin_of(*server);
            auto actual = to_hex(std::span(real).first(8));
            EXPECT_EQ(dialled.error().to_string(),
                      "invalid peer certificate: relay cert fingerprint mismatch (expected " + expected +
                          "\u2026, got " + actual + "\u2026)");
            EXPECT_EQ(dialled.error().kind(), "certificate-refused");
        }
    }
}

// A peer that never answers (a socket that reads nothing): the dial ends
// once the handshake's time is up, saying so, rather than as a peer that
// went silent on a live connection.
TEST(QuicHandshake, ADialThatHearsNothingEndsAtTheHandshakeLimit) {
    asio::io_context io;
    // The socket is bound, so the system queues the datagrams and sends back no port-unreachable
    // error that could end the dial early.
    udp::socket silent(io, loopback());
    // Works on a copy, so the shorter handshake limit stays with this client. The other two limits
    // are far above 400 ms and cannot be what ends the dial.
    auto quick = std::make_shared<TransportSettings>(*settings(3s, 15s));
    quick->handshake_timeout = 400ms;
    auto client = make_endpoint(io, {.pin = std::nullopt, .alpn = "ov/1", .transport = quick});
    auto started = std::chrono::steady_clock::now();
    auto dialled = run_for(io, client->connect(silent.local_endpoint(), "localhost"));
    ASSERT_FALSE(dialled);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    EXPECT_EQ(dialled.error().kind(), "handshake-timeout");
    EXPECT_EQ(dialled.error().to_string(), "handshake timed out: no answer within 400 ms");
    EXPECT_EQ(ConnectionError::kind_name(ConnectionError::Kind::handshake_timed_out), "handshake-timeout");
    // Checked on a default-constructed object, because the client above overrides the value.
    EXPECT_EQ(TransportSettings{}.handshake_timeout, 10s) << "what a relay that never answers is given";
}

TEST(QuicHandshake, ForeignAlpnIsRefusedInEitherRole) {
    // One side offers "ov/1" and the other "h3", and the second pass swaps them. The name "peer"
    // is exempt from the pin, so the certificate cannot be the cause of the refusal.
    for (bool foreign_client : {true, false}) {
        SCOPED_TRACE(foreign_client ? "foreign client" : "foreign server");
        asio::io_context io;
        auto server = make_endpoint(io, {.pin = std::nullopt, .alpn = foreign_client ? "ov/1" : "h3"});
        auto client = make_endpoint(io, {.pin = std::nullopt, .alpn = foreign_client ? "h3" : "ov/1"});
        auto [dialled, accepted] = dial_and_accept(io, *client, *server, "peer");
        ASSERT_FALSE(dialled);
        EXPECT_FALSE(accepted);
        // no_application_protocol (TLS alert 120) or the client's own refusal.
        EXPECT_THAT(dialled.error().to_string(), MatchesRegex(".*(alert 120|TLS handshake failed).*"));
    }
}

TEST(QuicHandshake, CloseCodeAndReasonReachThePeer) {
    asio::io_context io;
    auto server = make_endpoint(io);
    auto client = make_endpoint(io);
    auto c = connected(io, *client, *server);
    c.dialled->close(7, "done here");
    // The close has to travel to the accepting side, so the test waits for closed() there; the
    // dialling side has its error at once and is asked directly below.
    auto why = run_for(io, c.accepted->closed(), 5s);
    EXPECT_EQ(why.kind, ConnectionError::Kind::application_closed);
    EXPECT_EQ(why.code, 7u);
    EXPECT_EQ(why.reason, "done here");
    EXPECT_EQ(why.to_string(), "connection closed by peer: code 7 (done here)");
    // The closing side reports its own close, and its streams fail with it.
    ASSERT_TRUE(c.dialled->close_error());
    EXPECT_EQ(c.dialled->close_error()->kind, ConnectionError::Kind::locally_closed);
    auto s = run_for(io, c.dialled->open_bi());
    EXPECT_FALSE(s);
}

TEST(QuicHandshake, EndpointRefusesDialsAfterClose) {
    asio::io_context io;
    auto server = make_endpoint(io);
    // Taken before the close, since local_addr() fails afterwards.
    auto target = addr_of(*server);
    server->close();
    EXPECT_FALSE(server->local_addr());
    // Has to return empty; an accept loop that waited on a closed endpoint would never end.
    auto incoming = run_for(io, server->next_incoming());
    EXPECT_FALSE(incoming);
    auto dial = run_for(io, server->connect(target, "peer"));
    EXPECT_FALSE(dial);
}

// A socket bound to [::] reaches IPv4 peers through mapped addresses, and
// callers only ever see the plain IPv4 form.
TEST(QuicHandshake, DualStackEndpointShowsPlainIpv4Addresses) {
    asio::io_context io;
    auto server = make_endpoint(io);
    EndpointConfig config;
    config.verifier = std::make_shared<const FingerprintVerifier>("peer", Fingerprint{});
    config.server_transport = config.client_transport = settings(3s, 15s);
    // Port 0 lets the system choose a free one. A machine without IPv6 skips the test, as it says
    // nothing about address mapping there.
    auto dual = QuicEndpoint::create(io.get_executor(), udp::endpoint(asio::ip::address_v6::any(), 0), config);
    if (!dual) GTEST_SKIP() << "no IPv6 here: " << dual.error().to_string();
    auto c = connected(io, **dual, *server);
    EXPECT_EQ(c.dialled->remote_address(), addr_of(*server));
    auto r = run_for(io, echo_once(c.dialled, c.accepted));
    ASSERT_TRUE(r) << r.error().to_string();
}

TEST(QuicHandshake, PinnedEndpointNeedsAFingerprint) {
    asio::io_context io;
    auto ep = peer_endpoint_pinned(io.get_executor(), loopback(), std::nullopt);
    ASSERT_FALSE(ep);
    // Fixes the length of the whole message, so any rewording that changes it has to update this
    // number too.
    EXPECT_EQ(ep.error().to_string().size(), 357u);
    EXPECT_THAT(ep.error().to_string(), HasSubstr("called with None fingerprint"));
}

TEST(QuicHandshake, BindFailureNamesTheStep) {
    asio::io_context io;
    auto first = make_endpoint(io);
    // `first` still holds the port, so binding the same address again fails. It has to stay alive
    // until this call returns.
    auto ep = peer_endpoint_pinned(io.get_executor(), addr_of(*first), Fingerprint{});
    ASSERT_FALSE(ep);
    EXPECT_THAT(ep.error().to_string(), HasSubstr("bind UDP socket: "));
}

}  // namespace
}  // namespace ov::transport::test
