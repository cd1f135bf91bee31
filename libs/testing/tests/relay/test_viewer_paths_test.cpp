// The paths the test viewer takes to a stand-in host: the direct path with
// its fallback to the relay, paused reading, the ends of the relay's
// connection and a refused join.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/transport/p2p_probe.h"
#include "viewer_with_host.h"

namespace ov::testing::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST_F(ViewerWithHostTest, FollowsTheDirectPathAndFindsTheRelayAgainAfterAFallback) {
    pair(/*direct=*/true);
    asio::ip::udp::endpoint viewer_addr(asio::ip::make_address("127.0.0.1"),
                                        static_cast<std::uint16_t>(std::stoi(host.viewer.addr.substr(10))));
    transport::ProbeOptions probe;
    probe.half_deadline = 3s;
    auto direct = run_for(io, transport::probe_direct_path_multi(host.relay.endpoint, {viewer_addr}, probe));
    ASSERT_TRUE(direct);
    auto ds = run_for(io, direct->connection->open_bi()).value();

    send_primary(1, 1, key_frame().bytes);
    send_primary(0, 0x2, {});
    // A frame the host had queued behind the marker still goes on the relay,
    // but here it leaves only after the direct stream's keepalive: the viewer
    // must read it first all the same, since the counter says so.
    auto behind_marker = *host.primary_h2v->seal(session_frame(0, 0x4, {3}));
    ASSERT_TRUE(run_for(io, StandInHost::send(ds.send, *host.primary_h2v, session_frame(0, 0, {}))));
    drain(io, 100ms);
    ASSERT_TRUE(run_for(io, transport::send_framed(host.relay.control->send, behind_marker)));
    ASSERT_TRUE(run_for(io, StandInHost::send(ds.send, *host.primary_h2v, session_frame(2, 1, key_frame().bytes))));

    ASSERT_TRUE(eventually([](const ViewerStats& s) { return s.frames == 2 && s.input_on_direct; }, 5s));
    auto stats = viewer.stats();
    EXPECT_TRUE(stats.on_direct);
    EXPECT_EQ(stats.keepalives, 1u);
    EXPECT_EQ(stats.swap_markers, 1u);
    EXPECT_EQ(stats.cursor_kinds, 1u);
    auto arrivals = viewer.video_arrivals();
    EXPECT_FALSE(arrivals[0].on_direct);
    EXPECT_TRUE(arrivals[1].on_direct);

    // The viewer's own marker comes on the relay; its input then comes direct.
    auto marker = run_for(io, host.read_input(host.relay.control->recv)).value();
    EXPECT_TRUE(std::holds_alternative<proto::InputEvent::SwapMarker>(marker));
    ASSERT_TRUE(viewer.send_input(proto::InputEvent{proto::InputEvent::TypeChar{"x"}}));
    auto typed = run_for(io, host.read_input(ds.recv)).value();
    EXPECT_EQ(std::get<proto::InputEvent::TypeChar>(typed).text, "x");

    // The direct path goes; two of the host's records go with it.
    viewer.close_direct_path();
    run_for(io, direct->connection->closed());
    (void)host.primary_h2v->seal(bytes_of("lost"));
    (void)host.primary_h2v->seal(bytes_of("lost"));
    send_primary(3, 1, key_frame().bytes);
    ASSERT_TRUE(eventually([](const ViewerStats& s) { return s.frames == 3; }, 5s));
    stats = viewer.stats();
    EXPECT_EQ(stats.fallbacks, 1u);
    EXPECT_EQ(stats.lost_records, 2u);
    EXPECT_FALSE(stats.on_direct);
    EXPECT_FALSE(stats.input_on_direct);
    EXPECT_THAT(viewer.faults(), IsEmpty());
    ASSERT_TRUE(frame_where([](const Picture& p) { return p.pts_us == 3; }, 5s));
}

TEST_F(ViewerWithHostTest, PausedReadingHoldsThePrimaryStreamUntilResumed) {
    pair();
    // A read already waiting when the pause comes may still take one record.
    viewer.pause_reading();
    for (const char* text : {"one", "two", "three"}) send_primary(0, 0x40, bytes_of(text));
    drain(io, 300ms);
    EXPECT_LE(viewer.stats().clipboard_texts, 1u);
    viewer.resume_reading();
    ASSERT_TRUE(eventually([](const ViewerStats& s) { return s.clipboard_texts == 3; }, 5s));
    EXPECT_THAT(viewer.clipboard_texts(), ::testing::ElementsAre("one", "two", "three"));
    EXPECT_THAT(viewer.faults(), IsEmpty());
}

TEST_F(ViewerWithHostTest, StoppingTheRelayPrimaryFailsTheHostsWritesAndConnectionEndsAreKept) {
    pair();
    EXPECT_FALSE(viewer.relay_end());
    viewer.stop_relay_primary();
    // The relay passes the stop on once a write towards the viewer fails.
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) {
        failed = !run_for(io, StandInHost::send(host.relay.control->send, *host.primary_h2v,
                                                session_frame(0, 0x40, bytes_of("x"))));
        drain(io, 20ms);
    }
    EXPECT_TRUE(failed) << "the host's writes went on after the viewer stopped the stream";

    relay->drop_viewer();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!viewer.relay_end() && std::chrono::steady_clock::now() < deadline) drain(io, 20ms);
    ASSERT_TRUE(viewer.relay_end());
    EXPECT_THAT(*viewer.relay_end(), HasSubstr("dropped by test relay"));
    EXPECT_THAT(viewer.direct_ends(), IsEmpty());
}

TEST(TestViewerJoin, RefusedJoinFailsWithTheRelaysReason) {
    auto relay = TestRelay::start().value();
    asio::io_context io;
    auto host = run_for(io, StandInHost::register_at(io.get_executor(), relay->address(), relay->fingerprint(), "pw"))
                    .value();
    TestViewer viewer;
    TestViewer::JoinOptions o;
    o.relay_addr = relay->address();
    o.fingerprint_hex = relay->fingerprint_hex();
    o.code = host.code.display();
    o.password = "wrong";
    auto status = viewer.join(o, 5s);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "relay error: wrong password");
}

}  // namespace
}  // namespace ov::testing::test
