// The engine's pieces together over real QUIC on loopback: the test plays
// the relay and the viewer (one endpoint each), the host runs connect,
// registration, pairing, the keys, the writer and the reader, then moves to
// a direct connection and falls back when the viewer closes it.
#include <gtest/gtest.h>

#include "engine_over_quic_support.h"
#include "engine_test_support.h"
#include "ov/base/log.h"
#include "ov/host_engine/pairing.h"
#include "ov/host_engine/registration.h"
#include "ov/host_engine/relay_connection.h"
#include "ov/host_engine/relay_reader.h"
#include "ov/host_engine/relay_writer.h"
#include "ov/host_engine/session_subkeys.h"
#include "ov/transport/fingerprint.h"
#include "ov/transport/p2p_probe.h"

namespace ov::host_engine {
namespace {

using host_ipc::AgentBound;
using host_ipc::AgentEvent;
using proto::InputEvent;
using proto::RelayHello;
using test::accept_one;
using test::loopback_endpoint;
using test::read_frame_after_gap;
using test::run;
using test::send_relay_hello;
using test::spawn_reader;
using test::spawn_writer;
using namespace std::chrono_literals;

template <class T>
bool wait_until(asio::io_context& io, T done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    // `done` may take what it waits for, so it is asked once per pass only.
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        io.run_one_for(10ms);
    }
}

TEST(EngineOverQuic, RegisterPairForwardReadSwapAndFallBack) {
    asio::io_context io;
    log::Capture capture;
    auto relay_ep = loopback_endpoint(io);
    auto viewer_ep = loopback_endpoint(io);
    auto relay_side = accept_one(io, relay_ep);

    // Connect and register.
    const auto fp = transport::to_hex(transport::certificate_fingerprint(relay_ep->certificate_der()));
    auto relay = run(io, connect_to_relay("127.0.0.1:" + std::to_string(relay_ep->local_addr()->port()), fp));
    ASSERT_TRUE(relay) << relay.error().to_string();
    auto host_pair = std::move(*e2e_crypto::EphemeralKeypair::generate());
    const auto host_public = host_pair.public_key();
    Registration reg;
    reg.password = "k7m2p9qa";
    reg.desired_code = "555444333";
    reg.display_name = "Test Host";
    reg.host_fingerprint = std::string(64, 'f');
    ASSERT_TRUE(run(io, register_host(*relay, reg, host_public)));
    ASSERT_TRUE(wait_until(io, [&] { return relay_side->stream.has_value(); }));
    auto hello_frame = run(io, transport::recv_framed(relay_side->stream->recv, 65536));
    ASSERT_TRUE(hello_frame);
    auto hello = proto::from_json<proto::ClientHello>(std::span<const std::uint8_t>(*hello_frame));
    ASSERT_TRUE(hello);
    auto& rh = std::get<proto::ClientHello::RegisterHost>(*hello);
    EXPECT_EQ(rh.password, "k7m2p9qa");
    EXPECT_EQ(rh.desired_code, proto::SessionCode::parse("555444333"));
    EXPECT_EQ(rh.e2e_pubkey, host_public);

    // Pair: the viewer's key and its direct address arrive through the relay.
    auto viewer_pair = std::move(*e2e_crypto::EphemeralKeypair::generate());
    const auto viewer_public = viewer_pair.public_key();
    auto& relay_send = relay_side->stream->send;
    auto& relay_recv = relay_side->stream->recv;
    ASSERT_TRUE(run(io, send_relay_hello(relay_send, RelayHello{RelayHello::HostRegistered{
                                                         *proto::SessionCode::parse("555444333"), std::nullopt}})));
    ASSERT_TRUE(run(io, send_relay_hello(relay_send, RelayHello{RelayHello::PeerConnected{}})));
    ASSERT_TRUE(run(io, send_relay_hello(relay_send, RelayHello{RelayHello::PeerCandidate{
                                                         transport::endpoint_text(*viewer_ep->local_addr()),
                                                         viewer_public, {}}})));
    auto shutdown = async::watch<bool>(false);
    auto outcome = run(io, wait_for_pair(*relay->control_recv, shutdown.rx, nullptr));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    auto paired = std::get<Paired>(*outcome);
    EXPECT_EQ(paired.code, "555444333");
    ASSERT_TRUE(paired.viewer_addr);

    auto keys = std::move(*derive_session_subkeys(std::move(host_pair), paired.viewer_public, host_public));
    auto viewer = test::viewer_keys(std::move(viewer_pair), host_public);
    auto& open_key = viewer.h2v[0];
    auto& seal_key = viewer.v2h[0];

    // The writer and the reader, as a session runs them.
    auto out = async::bounded<RelayOut>(kRelayOutCapacity);
    auto send_handover = async::bounded<SendStream>(kStreamHandOverCapacity);
    auto recv_handover = async::oneshot<RecvStream>();
    auto agent = async::bounded<AgentBound>(64);
    auto input = async::bounded<InputEvent>(kInputQueueCapacity);
    auto writer_result = spawn_writer(io, RelayWriterInputs{std::move(keys.primary_h2v), std::move(out.rx),
                                                            std::move(relay->control_send),
                                                            std::move(send_handover.rx), agent.tx, {}});
    auto reader_result = spawn_reader(io, RelayReaderInputs{std::move(keys.primary_v2h), std::move(relay->control_recv),
                                                            std::move(recv_handover.rx), std::move(input.tx)});

    auto push_video = [&](std::uint64_t pts, bool key) {
        ASSERT_EQ(out.tx.try_send(RelayOut::Event{AgentEvent::Frame{pts, key, std::vector<std::uint8_t>(3000, 7)}}),
                  async::TrySend::sent);
    };
    auto viewer_sends = [&](transport::SendHalf& s, const InputEvent& e) {
        transport::EncryptedSender sender(s, seal_key);
        ASSERT_TRUE(run(io, sender.send_json(e)));
    };
    auto next_input = [&]() -> std::optional<InputEvent> {
        std::optional<InputEvent> got;
        wait_until(io, [&] { return (got = input.rx.try_recv()).has_value(); });
        return got;
    };

    // On the relay.
    push_video(1, true);
    auto f = run(io, test::read_frame(relay_recv, open_key));
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_EQ(f->header, (FrameHeader{1, VIDEO_FLAG_KEYFRAME, 3000}));
    viewer_sends(relay_send, InputEvent::MouseMove{0.25f, 0.75f});
    EXPECT_EQ(next_input(), (InputEvent{InputEvent::MouseMove{0.25f, 0.75f}}));

    // The direct path, handed over as the upgrade does it: the receive half
    // to the reader, the marker on the queue, then the send half.
    auto viewer_direct = accept_one(io, viewer_ep);
    auto direct = run(io, relay->endpoint->connect(*paired.viewer_addr, std::string(transport::kPeerServerName)));
    ASSERT_TRUE(direct) << direct.error().to_string();
    auto direct_stream = run(io, (*direct)->open_bi());
    ASSERT_TRUE(direct_stream);
    ASSERT_TRUE(recv_handover.tx.send(std::make_unique<transport::QuicRecvStream>(std::move(direct_stream->recv))));
    ASSERT_EQ(out.tx.try_send(RelayOut::SwapMarker{}), async::TrySend::sent);
    ASSERT_EQ(send_handover.tx.try_send(std::make_unique<transport::QuicSendStream>(std::move(direct_stream->send))),
              async::TrySend::sent);

    auto marker = run(io, test::read_frame(relay_recv, open_key));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->header, (FrameHeader{0, VIDEO_FLAG_SWAP_MARKER, 0}));
    ASSERT_TRUE(wait_until(io, [&] { return viewer_direct->stream.has_value(); }));
    auto& direct_recv = viewer_direct->stream->recv;
    auto& direct_send = viewer_direct->stream->send;
    auto keepalive = run(io, test::read_frame(direct_recv, open_key));
    ASSERT_TRUE(keepalive);
    EXPECT_EQ(keepalive->header, (FrameHeader{0, 0, 0}));
    push_video(2, false);
    auto on_direct = run(io, test::read_frame(direct_recv, open_key));
    ASSERT_TRUE(on_direct);
    EXPECT_EQ(on_direct->header.pts_us, 2u);
    EXPECT_EQ(open_key.counter(), 4u);  // one counter across both streams

    viewer_sends(relay_send, InputEvent::SwapMarker{});
    viewer_sends(direct_send, InputEvent::TypeChar{"d"});
    EXPECT_EQ(next_input(), (InputEvent{InputEvent::TypeChar{"d"}}));

    // The viewer closes the direct connection mid-stream: both sides fall
    // back to the relay once; the writer asks the agent for a key frame.
    // The writer sees the direct stream's end before it writes there again,
    // so nothing is lost: the next frame goes out on the relay.
    viewer_direct->conn->close(0, "viewer left direct path");
    ASSERT_TRUE(wait_until(io, [&] { return (*direct)->close_error().has_value(); }));
    push_video(3, false);
    AgentBound nudge{AgentBound::HeartbeatPing{}};
    ASSERT_TRUE(wait_until(io, [&] {
        auto n = agent.rx.try_recv();
        if (n) nudge = *n;
        return n.has_value();
    }));
    EXPECT_TRUE(std::holds_alternative<AgentBound::ForceKeyframe>(nudge));
    push_video(4, true);
    int skipped = -1;
    auto next = run(io, read_frame_after_gap(relay_recv, open_key, skipped));
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->header, (FrameHeader{3, VIDEO_FLAG_DELTA, 3000}));
    EXPECT_EQ(skipped, 0);  // no frame was sealed for the dead stream
    auto resumed = run(io, test::read_frame(relay_recv, open_key));
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    EXPECT_EQ(resumed->header, (FrameHeader{4, VIDEO_FLAG_KEYFRAME, 3000}));
    EXPECT_EQ(capture.count("direct send failed; falling back to relay (one-shot)"), 1u);

    viewer_sends(relay_send, InputEvent::TypeChar{"r"});
    EXPECT_EQ(next_input(), (InputEvent{InputEvent::TypeChar{"r"}}));
    // The viewer closed the direct connection without an error: no warning.
    EXPECT_EQ(capture.count("direct input recv failed; falling back to relay"), 0u);
    EXPECT_EQ(capture.count("direct input path closed cleanly"), 1u);

    // The session's end: the queue closes and the writer finishes the relay
    // stream; the viewer reads its clean end.
    out.tx.reset();
    ASSERT_TRUE(wait_until(io, [&] { return writer_result->has_value(); }));
    EXPECT_TRUE(**writer_result);
    auto rest = run(io, transport::recv_framed(relay_recv, 1u << 20));
    EXPECT_FALSE(rest);
    input.rx.reset();
    viewer_sends(relay_send, InputEvent::TypeChar{"x"});
    ASSERT_TRUE(wait_until(io, [&] { return reader_result->has_value(); }));
    EXPECT_TRUE(**reader_result);
}

}  // namespace
}  // namespace ov::host_engine
