/*
 * Runs the wait for a viewer and the host's registration message over in-memory streams, with the
 * test playing the relay. A pairing test queues its relay messages first and starts the wait
 * afterwards, so they are read in the order written. What the wait did is then judged by its
 * outcome, by the progress reports the fixture gathered and by counts of captured log lines. The
 * registration tests compare the exact JSON text, read it back from a stream as one frame, and
 * check which address and code texts are accepted.
 */
#include "ov/host_engine/pairing.h"

#include <gtest/gtest.h>

#include "engine_test_support.h"
#include "ov/base/log.h"
#include "ov/host_engine/registration.h"

namespace ov::host_engine {
namespace {

using proto::RelayHello;
using test::run;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass a text that parses, such as nine digits.
proto::SessionCode code(std::string_view digits) { return *proto::SessionCode::parse(digits); }

proto::PublicKey pubkey(std::uint8_t fill) {
    proto::PublicKey k{};
    k.fill(fill);
    return k;
}

// The relay's side of the control stream, and the shutdown slot's writer.
struct PairingFixture {
    // Declared ahead of the pipe, which is built on its executor: members are constructed in this
    // order and destroyed in reverse, so the context outlives the pipe.
    asio::io_context io;
    // Each queued message is sent to completion before wait() starts a reader, so the pipe must
    // have room for all that a test queues up front.
    transport::MemoryPipe pipe = transport::make_memory_pipe(io.get_executor(), 64);
    async::Watch<bool> shutdown = async::watch<bool>(false);
    std::vector<PairProgress> reports;

    void relay_sends(const RelayHello& m) { relay_sends_text(proto::to_json(m)); }
    // Takes raw text so that a test can send what RelayHello cannot express, such as an unknown
    // type or broken JSON. A failed ASSERT here returns from this helper and not from the calling
    // test.
    void relay_sends_text(const std::string& text) {
        ASSERT_TRUE(run(io, transport::send_framed(*pipe.send, test::bytes(text))));
    }
    // Runs the wait to its end on the test's thread. The callback appends to reports, so their
    // order there is the order in which they were made.
    Result<PairOutcome> wait() {
        return run(io, wait_for_pair(*pipe.recv, shutdown.rx, [this](const PairProgress& p) { reports.push_back(p); }));
    }
};

// Two ViewerInfo messages arrive but a single report is made, with the values of the later one.
// The log line still counts both, which is why reports has two entries while that line is counted
// twice.
TEST(Pairing, RegisteredThenPairedWithCandidatesAndViewerInfo) {
    PairingFixture f;
    log::Capture capture;
    f.relay_sends(RelayHello::HostRegistered{code("111222333"), std::nullopt});
    f.relay_sends(RelayHello::WaitingForViewer{});
    // A message type the host does not know must be passed over without ending the wait.
    f.relay_sends_text(R"({"type":"SomethingNew","x":1})");
    f.relay_sends(RelayHello::ViewerInfo{"First", std::nullopt, std::nullopt});
    f.relay_sends(RelayHello::ViewerInfo{"Ada", "+44", "data:abc"});
    // Has to come before the candidate: a PeerCandidate without it is an error, as
    // ProtocolAndStreamFailures checks.
    f.relay_sends(RelayHello::PeerConnected{});
    f.relay_sends(RelayHello::PeerCandidate{"203.0.113.5:4000", pubkey(9), {"[2001:db8::1]:4001", "10.0.0.2:4002"}});
    auto outcome = f.wait();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    auto* paired = std::get_if<Paired>(&*outcome);
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->viewer_public, pubkey(9));
    ASSERT_TRUE(paired->viewer_addr);
    EXPECT_EQ(paired->viewer_addr->port(), 4000);
    ASSERT_EQ(paired->lan_candidates.size(), 2u);
    EXPECT_TRUE(paired->lan_candidates[0].address().is_v6());
    EXPECT_EQ(paired->code, "111222333");
    // The same code in two forms: paired->code is the text to show, assigned is the SessionCode
    // value.
    EXPECT_EQ(paired->assigned, code("111222333"));

    ASSERT_EQ(f.reports.size(), 2u);
    auto& reg = std::get<pair_progress::Registered>(f.reports[0]);
    EXPECT_EQ(reg.code, "111222333");
    EXPECT_FALSE(reg.rejected);
    auto& info = std::get<pair_progress::ViewerInfo>(f.reports[1]);
    EXPECT_EQ(info.display_name, "Ada");
    EXPECT_EQ(info.phone, "+44");
    EXPECT_EQ(capture.count("code-mode HostRegistered"), 1u);
    EXPECT_EQ(capture.count("desired_code_rejected: relay reassigned because the code was already in use"), 0u);
    EXPECT_EQ(capture.count("got ViewerInfo for connected-indicator"), 2u);
    EXPECT_EQ(capture.count("PeerCandidate carried viewer LAN candidates"), 1u);
}

TEST(Pairing, ARejectedDesiredCodeAndBadCandidateAddresses) {
    PairingFixture f;
    log::Capture capture;
    f.relay_sends(RelayHello::HostRegistered{code("999888777"), code("123456789")});
    f.relay_sends(RelayHello::PeerConnected{});
    f.relay_sends(RelayHello::PeerCandidate{"not an address", pubkey(1), {"10.0.0.9:5", "nonsense"}});
    auto outcome = f.wait();
    ASSERT_TRUE(outcome);
    auto& paired = std::get<Paired>(*outcome);
    EXPECT_FALSE(paired.viewer_addr);
    ASSERT_EQ(paired.lan_candidates.size(), 1u);
    auto& reg = std::get<pair_progress::Registered>(f.reports.at(0));
    EXPECT_EQ(reg.rejected, "123456789");
    // No ViewerInfo came: the report carries three absent values.
    auto& info = std::get<pair_progress::ViewerInfo>(f.reports.at(1));
    EXPECT_FALSE(info.display_name || info.phone || info.avatar);
    EXPECT_EQ(capture.count("desired_code_rejected: relay reassigned because the code was already in use"), 1u);
    EXPECT_EQ(capture.count("code-mode HostRegistered"), 0u);
    EXPECT_EQ(capture.count("bad PeerCandidate addr; staying on relay"), 1u);
    EXPECT_EQ(capture.count("bad PeerCandidate local_addr; skipping"), 1u);
    EXPECT_EQ(capture.count("PeerCandidate carried viewer LAN candidates"), 1u);
}

// Errors are compared by their beginning, so a row can fix the context in front and leave the
// parser's own wording open.
TEST(Pairing, ProtocolAndStreamFailures) {
    struct Case {
        const char* name;
        std::vector<std::string> messages;  // JSON texts; "" ends the stream
        std::string error;
    };
    const std::string candidate = proto::to_json(RelayHello{RelayHello::PeerCandidate{"1.2.3.4:5", pubkey(1), {}}});
    const std::vector<Case> cases = {
        {"viewer joined", {R"({"type":"ViewerJoined"})"}, "unexpected relay message: ViewerJoined"},
        {"relay error", {R"({"type":"Error","message":"bad password"})"}, "relay error: bad password"},
        {"candidate first", {candidate},
         "relay sent PeerCandidate without PeerConnected"},
        {"not a relay message", {R"({"type":"HostRegistered"})"}, "await relay messages: missing field"},
        {"trailing data", {R"({"type":"PeerConnected"} x)"}, "await relay messages: "},
        {"stream ends", {""}, "await relay messages: read length prefix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed wait may leave its stream part read, so each row gets a new pipe and an empty
        // report list.
        PairingFixture f;
        for (const auto& m : c.messages) {
            // Finishing without a message leaves no length prefix to read, which is the error the
            // last row expects.
            if (m.empty())
                ASSERT_TRUE(run(f.io, f.pipe.send->finish()));
            else
                f.relay_sends_text(m);
        }
        auto outcome = f.wait();
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().to_string().starts_with(c.error)) << outcome.error().to_string();
    }
}

TEST(Pairing, ARelayFrameAboveTheLimitEndsTheWait) {
    PairingFixture f;
    std::string big = R"({"type":"Error","message":")" + std::string(kMaxRelayMessage, 'x') + "\"}";
    // The text starts at 27 + 65536 + 2 = 65565 characters and is cut to 65537, one above the
    // limit. The cut takes the closing quote and brace with it, which does not matter because the
    // frame is refused for its length before any JSON is parsed.
    big.resize(kMaxRelayMessage + 1);
    f.relay_sends_text(big);
    auto outcome = f.wait();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), "await relay messages: frame exceeds max_len: 65537 > 65536");
}

// Setting the value and destroying its writer must both end the wait with PairShutdown, which is
// an outcome and not an error.
TEST(Pairing, ShutdownEndsTheWaitByChangeOrByItsWriterGoing) {
    for (bool by_drop : {false, true}) {
        SCOPED_TRACE(by_drop ? "writer gone" : "value changed");
        PairingFixture f;
        f.relay_sends(RelayHello::HostRegistered{code("111222333"), std::nullopt});
        // The lambda has no captures because its closure is gone once this statement ends, while
        // the coroutine runs later. Parameters live in the coroutine frame; tx refers to the
        // fixture, which outlives the wait.
        asio::co_spawn(f.io, [](async::WatchSender<bool>& tx, bool drop) -> asio::awaitable<void> {
            // The delay gives the wait time to read HostRegistered and then block, so that one
            // report exists when the shutdown comes.
            co_await test::sleep_for(30ms);
            if (drop)
                tx.reset();
            else
                tx.send(true);
        }(f.shutdown.tx, by_drop), asio::detached);
        auto outcome = f.wait();
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(std::holds_alternative<PairShutdown>(*outcome));
        EXPECT_EQ(f.reports.size(), 1u);
    }
    // A signal that fired before the wait began, with messages ready too:
    // either may come first, but the wait ends with Shutdown at the latest
    // after the ready messages.
    PairingFixture f;
    f.shutdown.tx.send(true);
    f.relay_sends(RelayHello::WaitingForViewer{});
    auto outcome = f.wait();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<PairShutdown>(*outcome));
}

TEST(Registration, RegisterHostAsWritten) {
    Registration r;
    r.password = "abcd2345";
    // The dashes are dropped and the digits written as their ASCII values, '1' as 49 up to '9' as
    // 57.
    r.desired_code = "123-456-789";
    r.owner_device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    r.display_name = "Studio Mac";
    r.host_fingerprint = "ab12";
    const std::vector<asio::ip::udp::endpoint> local = {
        {asio::ip::make_address("192.168.1.5"), 5000}, {asio::ip::make_address("2001:db8::7"), 5000}};
    auto m = build_register_host(r, pubkey(2), local);
    // Builds "[2,2,...,2]" with 32 entries, since the key is written as an array of numbers and
    // not as a string.
    std::string key = "[";
    for (int i = 0; i < 32; ++i) key += i ? ",2" : "2";
    key += "]";
    // Comparing the whole text also fixes the order of the fields, the null for an unset
    // code_mode_access and the brackets around the IPv6 address.
    EXPECT_EQ(proto::to_json(proto::ClientHello{m}),
              R"({"type":"RegisterHost","protocol_version":4,"desired_code":[49,50,51,52,53,54,55,56,57],)"
              R"("password":"abcd2345","owner_device_id":"0f8fad5b-d9cb-469f-a165-70867728950e","e2e_pubkey":)" +
                  key +
                  R"(,"code_mode_access":null,"display_name":"Studio Mac",)"
                  R"("local_addrs":["192.168.1.5:5000","[2001:db8::7]:5000"],"host_fingerprint":"ab12"})");

    // Five digits are no code; an empty password is still written.
    Registration bare;
    bare.desired_code = "12345";
    auto b = build_register_host(bare, pubkey(0), {});
    EXPECT_FALSE(b.desired_code);
    EXPECT_EQ(b.password, std::optional<std::string>(""));
    EXPECT_TRUE(b.local_addrs.empty());

    // On the stream: one length-prefixed frame of that JSON.
    asio::io_context io;
    auto pipe = transport::make_memory_pipe(io.get_executor(), 8);
    ASSERT_TRUE(run(io, send_register_host(*pipe.send, m)));
    auto frame = run(io, transport::recv_framed(*pipe.recv, 65536));
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::string(frame->begin(), frame->end()), proto::to_json(proto::ClientHello{m}));
    // With the reading end gone the next write fails, which shows the context that
    // send_register_host puts before the stream's own error.
    pipe.recv.reset();
    auto failed = run(io, send_register_host(*pipe.send, m));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("send RegisterHost: ")) << failed.error().to_string();
}

// An IPv6 address needs brackets, since "::1:80" alone reads as an address without a port, and an
// IPv4 address must not have them. The port is required and must fit 16 bits, so 70000 fails. Host
// names are not looked up.
TEST(Registration, SocketAddressTexts) {
    struct Case {
        const char* text;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{{"1.2.3.4:5", true},
                                           {"[::1]:80", true},
                                           {"[fe80::1%lo]:80", true},
                                           {"::1:80", false},
                                           {"1.2.3.4", false},
                                           {"1.2.3.4:70000", false},
                                           {"1.2.3.4:", false},
                                           {"[1.2.3.4]:5", false},
                                           {"host.example:5", false},
                                           {"", false}}) {
        EXPECT_EQ(parse_socket_addr(c.text).has_value(), c.ok) << c.text;
    }
    EXPECT_EQ(code_text(*proto::SessionCode::parse("987654321")), "987654321");
    proto::SessionCode odd;
    // 0xFF is no digit, so each of the nine bytes is shown as a question mark.
    odd.bytes().fill(0xFF);
    EXPECT_EQ(code_text(odd), "?????????");
}

}  // namespace
}  // namespace ov::host_engine
