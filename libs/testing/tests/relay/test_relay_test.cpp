// The test relay on its own: registration and codes, joining and refusals,
// and the streams it carries between a bare host and a bare viewer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/testing/impaired_line.h"
#include "relay_client.h"

namespace ov::testing::test {
namespace {

using proto::ClientHello;
using proto::RelayHello;

// How long a step may take on a loaded machine before the test gives up.
constexpr auto kWait = std::chrono::seconds(10);

// Each test gets its own relay and drives its bare clients step by step through io. A client's
// side makes progress only inside run_for, so anything the relay should see must first be pushed
// out by such a call.
class TestRelayTest : public ::testing::Test {
protected:
    void SetUp() override { relay = TestRelay::start().value(); }

    RelayClient dial() { return run_for(io, RelayClient::dial(io.get_executor(), relay->address(), relay->fingerprint())).value(); }

    RelayHello next(RelayClient& c) { return run_for(io, c.next()).value(); }

    // Registers and reads HostRegistered and WaitingForViewer.
    RelayHello::HostRegistered register_host(RelayClient& host, std::optional<proto::SessionCode> desired,
                                             std::string password = "pw") {
        // Values are fixed so that tests can look for them again in the relay's records and in
        // what the viewer is told.
        ClientHello::RegisterHost reg;
        reg.desired_code = desired;
        reg.password = password;
        reg.e2e_pubkey = key_of(0x11);
        reg.display_name = "Test Mac";
        reg.local_addrs = {"192.0.2.7:5000"};
        reg.host_fingerprint = "ab12";
        EXPECT_TRUE(run_for(io, host.send(ClientHello{reg})));
        auto registered = next(host);
        // Both answers are consumed here, so the next read on this host starts with whatever the
        // relay sends afterwards.
        EXPECT_TRUE(std::holds_alternative<RelayHello::WaitingForViewer>(next(host)));
        return std::get<RelayHello::HostRegistered>(registered);
    }

    // Only sends the request; the caller reads the answer, which differs between a pairing and a
    // refusal. A failed assertion here leaves this helper, not the test that called it.
    void join(RelayClient& viewer, proto::SessionCode code, std::optional<std::string> password) {
        ClientHello::JoinViewer join;
        join.code = code;
        join.password = std::move(password);
        // Differs from the host's 0x11 fill, so a test can tell whose key was passed on.
        join.e2e_pubkey = key_of(0x22);
        join.local_addrs = {"127.0.0.1:6000"};
        ASSERT_TRUE(run_for(io, viewer.send(ClientHello{join})));
    }

    // Declared before the relay and so destroyed after it; the clients are locals of the test body
    // and are gone before either.
    asio::io_context io;
    std::unique_ptr<TestRelay> relay;
};

TEST_F(TestRelayTest, FingerprintIsTheCertificatePin) {
    auto fp = transport::parse_fingerprint_hex(relay->fingerprint_hex());
    ASSERT_TRUE(fp);
    EXPECT_EQ(*fp, relay->fingerprint());
    // A client pinning something else never gets through.
    transport::Fingerprint other = relay->fingerprint();
    // Flipping one bit of the first byte is sure to give a different pin, whatever the
    // certificate.
    other[0] ^= 1;
    // The refusal comes back as a failed Result, not as an exception, so it can be checked
    // directly.
    auto refused = run_for(io, RelayClient::dial(io.get_executor(), relay->address(), other));
    EXPECT_FALSE(refused);
}

TEST_F(TestRelayTest, KeepsAFreeDesiredCodeAndRecordsTheRegistration) {
    auto host = dial();
    auto registered = register_host(host, code_of("123456789"));
    EXPECT_EQ(registered.code, code_of("123456789"));
    // Empty because the wish was granted; it is filled only when another code had to be given.
    EXPECT_FALSE(registered.requested_was);

    auto reg = relay->wait_for_registration(kWait).value();
    EXPECT_EQ(reg.protocol_version, 4u);
    EXPECT_EQ(reg.password, "pw");
    EXPECT_EQ(reg.e2e_pubkey, key_of(0x11));
    EXPECT_EQ(reg.display_name, "Test Mac");
    EXPECT_EQ(reg.local_addrs, std::vector<std::string>{"192.0.2.7:5000"});
    EXPECT_EQ(reg.host_fingerprint, "ab12");
    EXPECT_EQ(reg.assigned_code, code_of("123456789"));
    // Only the prefix is compared, since the client's port is chosen by the system.
    EXPECT_THAT(reg.observed_addr, ::testing::StartsWith("127.0.0.1:"));
    EXPECT_THAT(relay->sent_to_host(), ::testing::ElementsAre("HostRegistered", "WaitingForViewer"));
}

// QUIC crosses the impaired line both ways: the handshake, the registration
// and its answers, through delay and loss; the relay sees the line's own
// upstream address as the host's.
TEST_F(TestRelayTest, AHostRegistersThroughAnImpairedLine) {
    // With 20 ms each way a round trip takes at least 40 ms, and lost datagrams must be sent
    // again.
    const LineImpairment each_way{.delay = std::chrono::milliseconds(20), .loss = 0.05};
    auto line = ImpairedLine::start({.far_address = relay->address(), .up = each_way, .down = each_way}).value();
    // The line's address is dialled but the relay's own fingerprint is pinned: the line only
    // forwards datagrams, and the handshake ends at the relay. The limit is 20 s instead of the
    // usual 10 to leave room for resends.
    auto host = run_for(io, RelayClient::dial(io.get_executor(), line->address(), relay->fingerprint()), 20s).value();
    auto registered = register_host(host, code_of("123456789"));
    EXPECT_EQ(registered.code, code_of("123456789"));
    auto reg = relay->wait_for_registration(kWait).value();
    // The line faces the client on one address and the relay on another; the relay must have seen
    // the second.
    EXPECT_NE(reg.observed_addr, line->address());
    EXPECT_EQ(line->clients(), 1u);
    const auto c = line->counters();
    EXPECT_GT(c.up.datagrams_out, 0u);
    EXPECT_GT(c.down.datagrams_out, 0u);
}

TEST_F(TestRelayTest, AssignsAnotherCodeWhenTheDesiredOneIsTaken) {
    // Makes the code taken without any host holding it, which separates this case from the one
    // below.
    relay->reserve_code(code_of("111111111"));
    auto first = dial();
    auto taken = register_host(first, code_of("111111111"));
    EXPECT_NE(taken.code, code_of("111111111"));
    EXPECT_EQ(taken.requested_was, code_of("111111111"));
    EXPECT_TRUE(proto::SessionCode::parse(taken.code.display()));  // nine digits

    // A code in use by a registered host is taken as well.
    auto second = dial();
    // The first host is still connected, so the code it was given is in use when the second asks
    // for it.
    auto again = register_host(second, taken.code);
    EXPECT_NE(again.code, taken.code);
    EXPECT_EQ(again.requested_was, taken.code);

    // Without a desired code there is nothing to report as rejected.
    auto third = dial();
    auto chosen = register_host(third, std::nullopt);
    EXPECT_FALSE(chosen.requested_was);
}

// The request is sent by hand because register_host expects two answers, and here a single Error
// comes instead.
TEST_F(TestRelayTest, AnswersRegistrationWithErrorWhenTold) {
    relay->answer_register_with_error("relay full");
    auto host = dial();
    ClientHello::RegisterHost reg;
    ASSERT_TRUE(run_for(io, host.send(ClientHello{reg})));
    auto answer = next(host);
    ASSERT_TRUE(std::holds_alternative<RelayHello::Error>(answer));
    EXPECT_EQ(std::get<RelayHello::Error>(answer).message, "relay full");
    // A refused registration is still recorded, but with no code assigned.
    EXPECT_FALSE(relay->wait_for_registration(kWait).value().assigned_code);
}

// The host registers properly first, so each refusal is down to the viewer's request alone.
TEST_F(TestRelayTest, RefusesJoinsItCannotPair) {
    auto host = dial();
    auto code = register_host(host, code_of("222333444")).code;
    struct Case {
        const char* name;
        proto::SessionCode code;
        std::optional<std::string> password;
        const char* refusal;
    };
    // A missing password is refused in the same words as a wrong one. The unknown code comes with
    // the right password, so only the code can be the reason.
    const Case cases[] = {
        {"wrong password", code, "nope", "wrong password"},
        {"no password", code, std::nullopt, "wrong password"},
        {"unknown code", code_of("999999999"), "pw", "unknown session code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case dials anew, so no answer can be left over from the case before.
        auto viewer = dial();
        join(viewer, c.code, c.password);
        auto answer = next(viewer);
        ASSERT_TRUE(std::holds_alternative<RelayHello::Error>(answer));
        EXPECT_EQ(std::get<RelayHello::Error>(answer).message, c.refusal);
    }
    // Refused joins are kept in the record too, marked as not paired.
    auto joins = relay->joins();
    ASSERT_EQ(joins.size(), 3u);
    for (const auto& j : joins) EXPECT_FALSE(j.paired);
    // The host heard nothing of the refused viewers.
    EXPECT_THAT(relay->sent_to_host(), ::testing::ElementsAre("HostRegistered", "WaitingForViewer"));
}

// Follows one pairing through: the messages each side gets and their order, then the first stream,
// one opened by the host and one opened by the viewer, and last the relay's record of all three.
TEST_F(TestRelayTest, PairsAndCarriesStreamsBothWays) {
    auto host = dial();
    auto code = register_host(host, code_of("555666777")).code;
    auto viewer = dial();
    join(viewer, code, "pw");

    EXPECT_TRUE(std::holds_alternative<RelayHello::ViewerJoined>(next(viewer)));
    EXPECT_TRUE(std::holds_alternative<RelayHello::PeerConnected>(next(viewer)));
    // Each side is told about the other: the viewer receives the host's key, 0x11, and the host's
    // addresses.
    auto for_viewer = std::get<RelayHello::PeerCandidate>(next(viewer));
    EXPECT_EQ(for_viewer.peer_e2e_pubkey, key_of(0x11));
    EXPECT_EQ(for_viewer.local_addrs, std::vector<std::string>{"192.0.2.7:5000"});
    EXPECT_EQ(for_viewer.addr, relay->registrations()[0].observed_addr);

    // The host's messages come in another order than the viewer's: PeerConnected, ViewerInfo, then
    // PeerCandidate.
    EXPECT_TRUE(std::holds_alternative<RelayHello::PeerConnected>(next(host)));
    auto info = std::get<RelayHello::ViewerInfo>(next(host));
    EXPECT_EQ(info.display_name, "Test Viewer");
    auto for_host = std::get<RelayHello::PeerCandidate>(next(host));
    EXPECT_EQ(for_host.peer_e2e_pubkey, key_of(0x22));
    EXPECT_EQ(for_host.local_addrs, std::vector<std::string>{"127.0.0.1:6000"});
    // The viewer dialled the relay directly, so the address the relay reports is the one its
    // endpoint is bound to.
    EXPECT_EQ(for_host.addr, transport::endpoint_text(*viewer.endpoint->local_addr()));
    ASSERT_TRUE(relay->wait_for_pairing(kWait));

    // The rest of the first stream, both ways.
    const std::vector<std::uint8_t> ping{1, 2, 3}, pong{4, 5};
    ASSERT_TRUE(run_for(io, host.control->send.write_all(ping)));
    ASSERT_TRUE(run_for(io, viewer.control->send.write_all(pong)));
    std::vector<std::uint8_t> got(3), got_back(2);
    ASSERT_TRUE(run_for(io, viewer.control->recv.read_exact(got)));
    ASSERT_TRUE(run_for(io, host.control->recv.read_exact(got_back)));
    EXPECT_EQ(got, ping);
    EXPECT_EQ(got_back, pong);

    // A stream the host opens appears at the viewer; its end is passed on.
    auto hs = run_for(io, host.conn->open_bi()).value();
    // In QUIC the peer learns of a stream only when something is sent on it, so the write has to
    // come before the other side's accept.
    ASSERT_TRUE(run_for(io, hs.send.write_all(ping)));
    ASSERT_TRUE(run_for(io, hs.send.finish()));
    auto vs = run_for(io, viewer.conn->accept_bi()).value();
    std::vector<std::uint8_t> buf(3);
    ASSERT_TRUE(run_for(io, vs.recv.read_exact(buf)));
    EXPECT_EQ(buf, ping);
    std::uint8_t extra[1];
    // A read of zero bytes is a clean end of the stream, unlike the failed read after a reset
    // further down.
    EXPECT_EQ(run_for(io, vs.recv.read_some(extra)).value(), 0u);  // finished

    // A stream the viewer opens and resets: the host's read fails with the code.
    auto vo = run_for(io, viewer.conn->open_bi()).value();
    ASSERT_TRUE(run_for(io, vo.send.write_all(pong)));
    auto ho = run_for(io, host.conn->accept_bi()).value();
    std::vector<std::uint8_t> two(2);
    // The bytes are read before the reset, since a reset may discard data that has not been
    // delivered yet.
    ASSERT_TRUE(run_for(io, ho.recv.read_exact(two)));
    vo.send.reset(7);
    auto after_reset = run_for(io, ho.recv.read_some(extra));
    ASSERT_FALSE(after_reset);
    EXPECT_THAT(after_reset.error().to_string(), ::testing::HasSubstr("error code 7"));

    // The relay keeps its records on its own time, so the test waits for three streams before it
    // reads them.
    ASSERT_TRUE(relay->wait_for_streams(3, kWait));
    auto streams = relay->streams();
    EXPECT_TRUE(streams[0].control);
    // The host's 3 bytes count as the opener's on the first stream and the viewer's 2 as the
    // answer; the handshake messages before them are not counted.
    EXPECT_EQ(streams[0].bytes_from_opener, 3u);
    EXPECT_EQ(streams[0].bytes_to_opener, 2u);
    EXPECT_EQ(streams[1].opener, RelayedStream::Opener::host);
    EXPECT_EQ(streams[1].end_from_opener, "finished");
    EXPECT_EQ(streams[2].opener, RelayedStream::Opener::viewer);
}

TEST_F(TestRelayTest, SendsWhatATestGivesItToTheHostUntilPairing) {
    // Sending fails while no host has registered.
    EXPECT_FALSE(relay->send_to_host(R"({"type":"ViewerJoined"})"));  // no host yet
    auto host = dial();
    auto code = register_host(host, std::nullopt).code;
    ASSERT_TRUE(relay->send_to_host(R"({"type":"ViewerJoined"})"));
    // A type the protocol does not have must arrive as Unknown rather than fail the read.
    ASSERT_TRUE(relay->send_to_host(R"({"type":"Teleport"})"));
    EXPECT_TRUE(std::holds_alternative<RelayHello::ViewerJoined>(next(host)));
    EXPECT_TRUE(std::holds_alternative<RelayHello::Unknown>(next(host)));

    auto viewer = dial();
    join(viewer, code, "pw");
    // The join reaches the relay only while this side's connection runs: the
    // viewer's first answer shows it has.
    EXPECT_TRUE(std::holds_alternative<RelayHello::ViewerJoined>(next(viewer)));
    ASSERT_TRUE(relay->wait_for_pairing(kWait));
    // Once paired, the first stream carries the two peers' own bytes, so the relay refuses to put
    // a message of the test's into it.
    auto refused = relay->send_to_host("{}");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("paired"));
}

TEST_F(TestRelayTest, DroppingTheHostEndsWhatTheViewerReads) {
    auto host = dial();
    auto code = register_host(host, std::nullopt).code;
    auto viewer = dial();
    join(viewer, code, "pw");
    // Takes the three pairing messages off the stream, so that the read at the end can only meet
    // what follows the drop.
    for (int i = 0; i < 3; ++i) next(viewer);
    ASSERT_TRUE(relay->wait_for_pairing(kWait));
    relay->drop_host();
    // Waiting for the host's own connection to close also runs io, which lets the viewer's side
    // hear of the drop.
    auto closed = run_for(io, host.conn->closed());
    EXPECT_EQ(closed.reason, "dropped by test relay");
    std::uint8_t b[1];
    // The viewer's read must end in an error, not in the zero bytes of a finished stream.
    EXPECT_FALSE(run_for(io, viewer.control->recv.read_some(b)));
}

}  // namespace
}  // namespace ov::testing::test
