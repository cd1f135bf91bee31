// The engine with the test relay and viewer on loopback: registration and
// pairing (and a refused password), the keys both sides derive, agent events
// as frames the viewer opens and decodes, the viewer's input in order, and
// the move to a direct stream with its fallback to the relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/base/log.h"
#include "ov/transport/p2p_probe.h"
#include "session_harness.h"

namespace ov::host_engine::loopback {
namespace {

using ::testing::IsEmpty;

TEST(LoopbackSession, RegistersPairsAndCarriesFramesAndInput) {
    Session s;
    s.register_host();
    auto reg = s.registration_seen();
    ASSERT_TRUE(reg) << reg.error().to_string();
    EXPECT_EQ(reg->protocol_version, 4u);
    EXPECT_EQ(reg->password, "pw");
    EXPECT_EQ(reg->desired_code, proto::SessionCode::parse("123456789"));
    EXPECT_EQ(reg->e2e_pubkey, s.host_public);
    EXPECT_EQ(reg->display_name, "Loopback Host");
    EXPECT_EQ(reg->host_fingerprint, std::string(64, 'c'));
    EXPECT_EQ(reg->assigned_code, proto::SessionCode::parse("123456789"));

    Status joined;
    auto outcome = s.pair(s.join_options(), &joined);
    ASSERT_TRUE(joined) << joined.error().to_string();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_TRUE(s.paired);
    EXPECT_EQ(s.paired->code, "123456789");
    EXPECT_EQ(s.paired->viewer_public, s.viewer.public_key());
    EXPECT_EQ(s.viewer.host_public_key(), s.host_public);
    ASSERT_EQ(s.progress.size(), 2u);
    EXPECT_EQ(std::get<pair_progress::Registered>(s.progress[0]).code, "123456789");
    EXPECT_EQ(std::get<pair_progress::ViewerInfo>(s.progress[1]).display_name, "Test Viewer");

    s.start_tasks();
    s.agent_sends(AgentEvent::EncoderInfo{std::string(s.encoder->backend()), s.encoder->hardware()});
    s.agent_sends(AgentEvent::MonitorsChanged{{{proto::MonitorInfo{"1", "Screen", 128, 96, true, true, {}}}}});
    s.agent_sends(AgentEvent::CursorChanged{proto::CursorKind::Text});
    s.agent_sends(AgentEvent::CursorPosition{0.5f, 0.25f});
    s.agent_sends(AgentEvent::Heartbeat{});
    s.agent_sends(s.video(33'333, true));
    s.agent_sends(s.video(66'666, false));
    auto picture = s.picture_where([](const testing::Picture& p) { return p.index >= 2 && painted(p); });
    ASSERT_TRUE(picture) << picture.error().to_string();
    EXPECT_EQ(picture->pts_us, 66'666u);

    const auto stats = s.viewer.stats();
    EXPECT_EQ(stats.frames, 2u);
    EXPECT_EQ(stats.keyframes, 1u);
    EXPECT_EQ(stats.decode_errors, 0u);
    EXPECT_EQ(s.viewer.cursor_kind(), proto::CursorKind::Text);
    EXPECT_EQ(s.viewer.cursor_position(), (std::pair<float, float>{0.5f, 0.25f}));
    ASSERT_TRUE(s.viewer.monitors());
    EXPECT_EQ(s.viewer.monitors()->monitors.at(0).name, "Screen");
    ASSERT_TRUE(s.viewer.encoder_info());
    EXPECT_EQ(s.viewer.encoder_info()->backend, s.encoder->backend());
    EXPECT_THAT(s.viewer.faults(), IsEmpty());

    // The viewer's input comes out of the reader in the order it was sent.
    const std::vector<InputEvent> sent = {
        InputEvent::MouseMove{0.1f, 0.2f},
        InputEvent::MouseButton{proto::MouseButton::Left, true, 0.1f, 0.2f},
        InputEvent::Key{proto::Key::KeyH, true, {}, false},
        InputEvent::TypeChar{"é"},
        InputEvent::HostControl{proto::HostControlCmd::ForceKeyframe{}},
    };
    for (const auto& e : sent) ASSERT_TRUE(s.viewer.send_input(e));
    for (const auto& e : sent) {
        auto got = s.next_input();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, e);
    }
    EXPECT_FALSE(*s.reader_result);
    EXPECT_FALSE(*s.writer_result);
}

TEST(LoopbackSession, AWrongPasswordIsRefusedAndTheHostKeepsWaiting) {
    Session s;
    s.register_host();
    ASSERT_TRUE(s.registration_seen());
    auto wrong = s.join_options();
    wrong.password = "not-the-password";
    testing::TestViewer intruder;
    auto refused = intruder.join(wrong, 5s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("relay error: ")) << refused.error().to_string();
    ASSERT_EQ(s.relay->joins().size(), 1u);
    EXPECT_FALSE(s.relay->joins()[0].paired);

    // The host has not paired; the right password still pairs it.
    Status joined;
    auto outcome = s.pair(s.join_options(), &joined);
    ASSERT_TRUE(joined) << joined.error().to_string();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(s.paired->viewer_public, s.viewer.public_key());
}

TEST(LoopbackSession, ATakenDesiredCodeIsReassignedAndTheViewerUsesTheAssignedOne) {
    Session s;
    s.relay = testing::TestRelay::start().value();
    s.relay->reserve_code(*proto::SessionCode::parse("123456789"));
    log::Capture capture;
    s.register_host();
    auto reg = s.registration_seen();
    ASSERT_TRUE(reg);
    ASSERT_TRUE(reg->assigned_code);
    EXPECT_NE(*reg->assigned_code, *proto::SessionCode::parse("123456789"));
    Status joined;
    ASSERT_TRUE(s.pair(s.join_options(), &joined));
    ASSERT_TRUE(joined) << joined.error().to_string();
    auto& registered = std::get<pair_progress::Registered>(s.progress.at(0));
    EXPECT_EQ(registered.rejected, "123456789");
    EXPECT_EQ(registered.assigned, *reg->assigned_code);
    EXPECT_EQ(s.paired->assigned, reg->assigned_code);
    EXPECT_EQ(capture.count("desired_code_rejected: relay reassigned because the code was already in use"), 1u);
}

TEST(LoopbackSession, SwapsToADirectStreamAndFallsBackToTheRelay) {
    Session s;
    log::Capture capture;
    s.register_host();
    ASSERT_TRUE(s.registration_seen());
    Status joined;
    ASSERT_TRUE(s.pair(s.join_options(/*direct=*/true), &joined));
    ASSERT_TRUE(joined) << joined.error().to_string();
    ASSERT_TRUE(s.paired->viewer_addr);
    s.start_tasks();
    s.agent_sends(s.video(1, true));
    ASSERT_TRUE(s.eventually([](const testing::ViewerStats& st) { return st.frames == 1; }));

    // The upgrade's hand-overs, in its order: the probe, a stream, the
    // receive half to the reader, the marker, the send half to the writer.
    transport::ProbeOptions probe;
    probe.half_deadline = 3s;
    auto direct = test::run(s.io, transport::probe_direct_path_multi(s.conn->endpoint, {*s.paired->viewer_addr}, probe));
    ASSERT_TRUE(direct);
    auto ds = test::run(s.io, direct->connection->open_bi());
    ASSERT_TRUE(ds) << ds.error().to_string();
    ASSERT_TRUE(s.recv_handover.tx.send(std::make_unique<transport::QuicRecvStream>(std::move(ds->recv))));
    ASSERT_EQ(s.out.tx.try_send(RelayOut::SwapMarker{}), async::TrySend::sent);
    ASSERT_EQ(s.send_handover.tx.try_send(std::make_unique<transport::QuicSendStream>(std::move(ds->send))),
              async::TrySend::sent);
    // Items queued behind the marker still leave on the relay until the
    // writer has taken the stream; this viewer stops reading the relay at
    // the marker, so the next frame waits for the swap.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (capture.count("relay_writer: swapped to direct send stream; relay kept as standby") == 0 &&
           std::chrono::steady_clock::now() < until)
        test::settle(s.io, 5ms);
    s.agent_sends(s.video(2, false));
    auto swapped = s.eventually([](const testing::ViewerStats& st) { return st.frames == 2 && st.input_on_direct; });
    auto stats = s.viewer.stats();
    ASSERT_TRUE(swapped) << "frames " << stats.frames << " direct " << stats.direct_connected << " on_direct "
                         << stats.on_direct << " input_on_direct " << stats.input_on_direct << " records " << stats.primary_records << " markers "
                         << stats.swap_markers << " keepalives " << stats.keepalives << " faults "
                         << ::testing::PrintToString(s.viewer.faults());
    EXPECT_TRUE(stats.on_direct);
    EXPECT_EQ(stats.swap_markers, 1u);
    EXPECT_EQ(stats.keepalives, 1u);
    auto arrivals = s.viewer.video_arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_FALSE(arrivals[0].on_direct);
    EXPECT_TRUE(arrivals[1].on_direct);
    EXPECT_EQ(capture.count("relay_writer: swapped to direct send stream; relay kept as standby"), 1u);

    // The viewer's marker came on the relay; its input now comes direct.
    s.expect_typed("d");
    EXPECT_EQ(capture.count("relay_reader: swapping recv to direct stream"), 1u);

    // The direct connection goes mid-stream. The writer sees the direct
    // stream's end before it writes there again: it falls back to the relay,
    // where the next frame goes, and asks the agent for a key frame, which
    // the viewer sees on the relay soon after. Nothing was sealed for the
    // dead stream, so no record is lost.
    s.viewer.close_direct_path();
    (void)test::run(s.io, direct->connection->closed());
    const auto closed_at = std::chrono::steady_clock::now();
    s.agent_sends(s.video(3, false));
    auto nudge = s.next_agent_command();
    ASSERT_TRUE(nudge);
    EXPECT_TRUE(std::holds_alternative<AgentBound::ForceKeyframe>(*nudge));
    s.agent_sends(s.video(4, true));
    ASSERT_TRUE(s.eventually([](const testing::ViewerStats& st) { return st.frames == 4; }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 2s);
    stats = s.viewer.stats();
    EXPECT_EQ(stats.fallbacks, 1u);
    EXPECT_EQ(stats.lost_records, 0u);
    EXPECT_FALSE(stats.on_direct);
    arrivals = s.viewer.video_arrivals();
    ASSERT_EQ(arrivals.size(), 4u);
    EXPECT_EQ(arrivals[2].pts_us, 3u);
    EXPECT_FALSE(arrivals[2].on_direct);
    auto resumed = arrivals.back();
    EXPECT_EQ(resumed.pts_us, 4u);
    EXPECT_TRUE(resumed.keyframe);
    EXPECT_FALSE(resumed.on_direct);
    ASSERT_TRUE(s.picture_where([](const testing::Picture& p) { return p.pts_us == 4 && painted(p); }));
    EXPECT_EQ(capture.count("direct send failed; falling back to relay (one-shot)"), 1u);

    // Input comes over the relay again.
    s.expect_typed("r");
    // The viewer closed the direct connection without an error: no warning.
    EXPECT_EQ(capture.count("direct input recv failed; falling back to relay"), 0u);
    EXPECT_EQ(capture.count("direct input path closed cleanly"), 1u);
    EXPECT_THAT(s.viewer.faults(), IsEmpty());
    EXPECT_FALSE(*s.writer_result);
    EXPECT_FALSE(*s.reader_result);
}

}  // namespace
}  // namespace ov::host_engine::loopback
