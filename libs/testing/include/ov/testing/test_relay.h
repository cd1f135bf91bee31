// A relay for tests: it stands where the deployment's relay stands, between
// one host and its viewer, on loopback.
//
//     #include "ov/testing/test_relay.h"
//
//     auto relay = ov::testing::TestRelay::start().value();   // 127.0.0.1, free port
//     plan.relay_addr = relay->address();                       // "127.0.0.1:40123"
//     plan.relay_tls_fingerprint = relay->fingerprint_hex();    // what the host pins
//     ... start the host; it registers ...
//     auto reg = relay->wait_for_registration(5s).value();      // what RegisterHost said
//     TestViewer viewer;
//     ASSERT_TRUE(viewer.join({.relay_addr = relay->address(),
//                              .fingerprint_hex = relay->fingerprint_hex(),
//                              .code = reg.assigned_code.display(),
//                              .password = "pw"}, 5s));
//
// What it does: accepts QUIC connections (ALPN "ov/1") with a self-signed
// certificate of its own; reads one ClientHello frame on the first stream of
// each connection. A RegisterHost gets HostRegistered (the desired code when
// free, otherwise a fresh code with `requested_was` set) and then
// WaitingForViewer. A JoinViewer naming a registered code with its password
// pairs the two: the viewer gets ViewerJoined, PeerConnected and a
// PeerCandidate carrying the host's key and addresses; the host gets
// PeerConnected, ViewerInfo (when configured) and a PeerCandidate carrying the
// viewer's key and addresses. A refused attempt gets Error and nothing else.
// From then on the relay copies bytes: the rest of each first stream to the
// other side's first stream, and every stream either side opens to a stream it
// opens on the other side, both ways, passing on a clean end or a reset.
//
// Everything runs on the relay's own thread; every method here may be called
// from any thread. Waits end with an error after their timeout.
//
// Link the CMake target orvendal_testing_relay; the programs ov-test-relay
// and ov-test-viewer (build/bin) are the same fixtures for use by hand.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ov/base/error.h"
#include "ov/proto/session_code.h"
#include "ov/transport/fingerprint.h"

namespace ov::testing {

// One RegisterHost as the relay read it, and what it answered.
struct HostRegistration {
    std::uint32_t protocol_version = 0;
    std::optional<proto::SessionCode> desired_code;
    std::optional<std::string> password;
    std::optional<std::string> owner_device_id;
    std::array<std::uint8_t, 32> e2e_pubkey{};
    std::optional<std::string> code_mode_access;
    std::optional<std::string> display_name;
    std::vector<std::string> local_addrs;
    std::optional<std::string> host_fingerprint;
    // The host's address as the relay sees it ("127.0.0.1:50213").
    std::string observed_addr;
    // What HostRegistered carried; empty when the relay answered Error.
    std::optional<proto::SessionCode> assigned_code;
    std::optional<proto::SessionCode> requested_was;
    // Why the host's connection ended, as the relay saw it ("connection closed
    // by peer: code 0 (session ended)"); empty while it is open.
    std::optional<std::string> connection_end;
};

// One JoinViewer and its outcome.
struct ViewerJoin {
    proto::SessionCode code;
    std::optional<std::string> password;
    std::array<std::uint8_t, 32> e2e_pubkey{};
    std::vector<std::string> local_addrs;
    std::string observed_addr;
    bool paired = false;
    std::optional<std::string> refusal;  // the Error message when refused
};

// One stream the relay carries between the two sides.
struct RelayedStream {
    enum class Opener { host, viewer };
    Opener opener = Opener::host;
    // The stream's id on the opener's connection (0 for the host's first stream).
    std::int64_t id = 0;
    bool control = false;        // the first stream of both connections
    std::uint64_t bytes_from_opener = 0;
    std::uint64_t bytes_to_opener = 0;
    // How each direction ended so far: "" while open, "finished", or the
    // error text ("stream reset by peer: error code 7", ...).
    std::string end_from_opener;
    std::string end_to_opener;
};

class TestRelay {
public:
    struct ViewerDetails {
        std::optional<std::string> display_name;
        std::optional<std::string> phone;
        std::optional<std::string> avatar;
    };

    struct Options {
        // A literal IP address; tests keep to loopback.
        std::string bind_address = "127.0.0.1";
        // 0: a free port.
        std::uint16_t port = 0;
        // Sent to the host between PeerConnected and PeerCandidate; none: no
        // ViewerInfo at all.
        std::optional<ViewerDetails> viewer_info = ViewerDetails{"Test Viewer", std::nullopt, std::nullopt};
        // Put in the host's PeerCandidate `addr` instead of the viewer's
        // observed address (a text that is no address keeps the host on the
        // relay).
        std::optional<std::string> viewer_addr_for_host{};
    };

    static Result<std::unique_ptr<TestRelay>> start();
    static Result<std::unique_ptr<TestRelay>> start(Options options);
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    // "127.0.0.1:PORT" ("[::1]:PORT" for IPv6).
    std::string address() const;
    std::uint16_t port() const;
    // SHA-256 of the relay's certificate: 64 lower-case hexadecimal digits, the
    // text a session plan carries (parse_fingerprint_hex reads it).
    std::string fingerprint_hex() const;
    transport::Fingerprint fingerprint() const;

    // ---- behaviour ----------------------------------------------------------
    // Treats the code as taken: a host asking for it gets another.
    void reserve_code(const proto::SessionCode& code);
    // Answers every following RegisterHost with Error{message}; nullopt
    // returns to normal answers.
    void answer_register_with_error(std::optional<std::string> message);
    // How a relay may end a registration without a word.
    enum class HangUp {
        reset_stream,      // resets the host's first stream
        finish_stream,     // finishes it
        close_connection,  // closes the connection with application code 0
    };
    // Answers every following RegisterHost by ending it `how`, before any
    // HostRegistered; nullopt returns to normal answers.
    void hang_up_on_register(std::optional<HangUp> how);
    // Registers every following RegisterHost as usual (HostRegistered, then
    // WaitingForViewer) and then turns it away with Error{message}: a relay
    // that takes each attempt in and drops it again. The code is free again
    // once the host's connection has gone. nullopt returns to normal answers.
    void refuse_after_registering(std::optional<std::string> message);
    // Writes one frame holding `payload` (a RelayHello as JSON text, or
    // anything else) on the control stream of the host that registered last,
    // as long as no viewer has paired with it: for tests of how a host takes
    // messages this relay would not send, such as ViewerJoined, an unknown
    // type or a frame above the host's limit.
    Status send_to_host(std::string payload, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Closes the connections of every host (or viewer) with application code
    // 0 and a reason, as a relay that lost them would.
    void drop_host();
    void drop_viewer();

    // ---- what it saw --------------------------------------------------------
    // When each QUIC connection attempt reached the relay, whether or not its
    // handshake then went through (a host that refuses the relay's
    // certificate still counts).
    std::vector<std::chrono::steady_clock::time_point> connection_attempts() const;
    std::vector<HostRegistration> registrations() const;
    std::vector<ViewerJoin> joins() const;
    std::vector<RelayedStream> streams() const;
    // The RelayHello type names sent to hosts and to viewers, in order.
    std::vector<std::string> sent_to_host() const;
    std::vector<std::string> sent_to_viewer() const;

    // The next registration not yet returned by an earlier call (the first
    // call returns the first registration).
    Result<HostRegistration> wait_for_registration(std::chrono::milliseconds timeout);
    // Until a viewer has paired with a host.
    Status wait_for_pairing(std::chrono::milliseconds timeout);
    // Until at least `count` streams (the two control streams count as one)
    // are being relayed.
    Status wait_for_streams(std::size_t count, std::chrono::milliseconds timeout);

    struct Impl;

private:
    explicit TestRelay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ov::testing
