// The direct-path upgrade against the test viewer: the hand-overs in their
// order, the swap on both sides, and the upgrade's ways of giving up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/base/log.h"
#include "ov/host_engine/p2p_upgrade.h"
#include "session_harness.h"

namespace ov::host_engine::loopback {
namespace {

using ::testing::IsEmpty;

// Everything here runs on one thread: the upgrade is a coroutine on s.io, so it moves only while
// the test drives that loop through finished(), poll or eventually. A fixture serves one upgrade,
// since inputs() empties its hand-overs.
struct UpgradeFixture {
    Session s;
    log::Capture capture;
    async::Channel<SendStream> audio = async::bounded<SendStream>(1);
    // Shared with the coroutine, which holds its own copy: an upgrade still suspended when the
    // test ends is destroyed with s.io, after this member has gone.
    std::shared_ptr<bool> upgrade_done = std::make_shared<bool>(false);

    void pair_with_direct_viewer() {
        s.register_host();
        ASSERT_TRUE(s.registration_seen());
        Status joined;
        ASSERT_TRUE(s.pair(s.join_options(/*direct=*/true), &joined));
        ASSERT_TRUE(joined) << joined.error().to_string();
    }
    // Needs the connection that register_host makes. The three stream senders are moved out, so an
    // upgrade that ends without using them closes their channels, which the receivers notice.
    // out.tx is copied, because the test still queues agent events through it.
    P2pUpgradeInputs inputs(std::vector<asio::ip::udp::endpoint> candidates) {
        P2pUpgradeInputs in{std::move(candidates), s.conn->endpoint, s.out.tx, std::move(s.send_handover.tx),
                            std::move(s.recv_handover.tx), std::move(audio.tx), {}};
        // Kept well below the 5 s that finished() waits by default, to leave time for giving up on
        // a port that never answers.
        in.probe.half_deadline = 1s;
        return in;
    }
    void start(P2pUpgradeInputs in) {
        // The lambda captures nothing and takes its state as parameters: those are copied into the
        // coroutine frame, while captures would die with the temporary closure at the end of this
        // statement.
        asio::co_spawn(s.io, [](P2pUpgradeInputs in, std::shared_ptr<bool> done) -> asio::awaitable<void> {
            co_await run_p2p_upgrade(std::move(in));
            *done = true;
        }(std::move(in), upgrade_done), asio::detached);
    }
    // poll stops at an engaged optional, even one that holds false, so "not yet" has to be
    // nullopt. A time-out gives false.
    bool finished(std::chrono::milliseconds limit = 5s) {
        return s.poll([this]() -> std::optional<bool> { return *upgrade_done ? std::optional(true) : std::nullopt; },
                      limit)
            .has_value();
    }
};

TEST(P2pUpgrade, MovesBothDirectionsToTheDirectStreamAndOffersAudio) {
    UpgradeFixture f;
    f.pair_with_direct_viewer();
    const auto candidates = upgrade_candidates(*f.s.paired);
    ASSERT_EQ(candidates.size(), 1u);
    // The writer and the reader must be running to take the two halves of the stream that the
    // upgrade hands over.
    f.s.start_tasks();
    f.s.agent_sends(f.s.video(1, true));
    f.start(f.inputs(candidates));
    ASSERT_TRUE(f.finished());
    EXPECT_EQ(f.capture.count("P2P upgrade complete; subsequent frames on direct"), 1u);
    EXPECT_EQ(f.capture.count("P2P upgrade: opened direct audio stream; audio re-homing to direct"), 1u);
    // Nothing takes the audio stream in this test, so it stays in the channel, whose capacity of
    // one is just enough.
    EXPECT_EQ(f.audio.rx.size(), 1u);

    // The upgrade is done once it has handed the stream over; a frame sent
    // before the writer has taken it still leaves on the relay, ahead of the
    // marker, and would arrive before the direct stream's keepalive.
    ASSERT_TRUE(f.s.poll([&]() -> std::optional<bool> {
        return f.capture.count("relay_writer: swapped to direct send stream; relay kept as standby")
                   ? std::optional(true)
                   : std::nullopt;
    }));
    f.s.agent_sends(f.s.video(2, false));
    // Both directions count: frame 2 shows that the host's sending still works, input_on_direct
    // that the viewer now types on the direct stream, which expect_typed relies on.
    ASSERT_TRUE(f.s.eventually([](const testing::ViewerStats& st) { return st.frames == 2 && st.input_on_direct; }));
    const auto stats = f.s.viewer.stats();
    EXPECT_TRUE(stats.on_direct);
    EXPECT_EQ(stats.swap_markers, 1u);
    EXPECT_EQ(stats.keepalives, 1u);
    f.s.expect_typed("direct");
    EXPECT_EQ(f.capture.count("relay_reader: swapping recv to direct stream"), 1u);
    EXPECT_THAT(f.s.viewer.faults(), IsEmpty());

    // The viewer leaves the direct path: the watcher says so.
    f.s.viewer.close_direct_path();
    // run_p2p_upgrade returned long ago, so this line comes from work it left on s.io. It is
    // polled for because the close has to reach the host and be handled by its loop first.
    ASSERT_TRUE(f.s.poll([&]() -> std::optional<bool> {
        return f.capture.count("direct (P2P) QUIC connection closed") ? std::optional(true) : std::nullopt;
    }));
}

TEST(P2pUpgrade, WithoutAPathTheHandOversCloseAndTheSessionStaysOnTheRelay) {
    UpgradeFixture f;
    f.pair_with_direct_viewer();
    f.s.start_tasks();
    // A loopback port where nobody answers.
    const asio::ip::udp::endpoint nobody(asio::ip::address_v4::loopback(), 9);
    f.start(f.inputs({nobody}));
    ASSERT_TRUE(f.finished());
    EXPECT_EQ(f.capture.count("direct QUIC path unavailable — staying on relay"), 1u);
    f.s.agent_sends(f.s.video(1, true));
    ASSERT_TRUE(f.s.eventually([](const testing::ViewerStats& st) { return st.frames == 1; }));
    EXPECT_FALSE(f.s.viewer.stats().on_direct);
    // The upgrade owned the audio sender and dropped it unused, so the channel ends instead of
    // leaving its receiver waiting.
    EXPECT_TRUE(f.audio.rx.ended());
    // A SwapMarker from the viewer now ends the reader, as there is nothing
    // to swap to.
    ASSERT_TRUE(f.s.viewer.send_input(InputEvent{InputEvent::SwapMarker{}}));
    ASSERT_TRUE(f.s.poll([&]() -> std::optional<bool> {
        return f.s.reader_result->has_value() ? std::optional(true) : std::nullopt;
    }));
    // One star reaches the optional, two the Status inside. The poll above has made sure that the
    // optional is engaged; reading an empty one would be undefined.
    ASSERT_FALSE(**f.s.reader_result);
    EXPECT_EQ((*f.s.reader_result)->error().to_string(), "relay_reader: SwapMarker received but probe oneshot dropped");
}

TEST(P2pUpgrade, GivesUpWhenTheReaderOrTheWriterHasGone) {
    // reader_gone chooses which receiver is dropped: true the reader's hand-over, false the
    // relay-out queue. warning is the log line expected from the upgrade, reason the text expected
    // among the fields of the connection's closing line.
    struct Case {
        const char* name;
        bool reader_gone;
        const char* warning;
        const char* reason;
    };
    for (const auto& c : std::vector<Case>{
             {"reader gone", true, "P2P upgrade: relay_reader gone before direct_recv handoff; aborting", "reader gone"},
             {"writer gone", false, "P2P upgrade: relay_writer gone before SwapMarker send; aborting", "writer gone"}}) {
        SCOPED_TRACE(c.name);
        // Each case gets a new fixture, as the upgrade uses up the hand-overs and the log counts
        // below must cover one run only.
        UpgradeFixture f;
        f.pair_with_direct_viewer();
        // No tasks run: the hand-over or the queue has no taker.
        if (c.reader_gone)
            f.s.recv_handover.rx.reset();
        else
            f.s.out.rx.reset();
        // The receiver is dropped before the start, so the upgrade meets the closed end at its
        // first use. With the writer gone, the reader's hand-over still has its receiver and
        // succeeds, and the upgrade stops one step later, at the marker.
        f.start(f.inputs(upgrade_candidates(*f.s.paired)));
        ASSERT_TRUE(f.finished());
        EXPECT_EQ(f.capture.count(c.warning), 1u);
        // The path itself did come up here; giving up has to close that connection too, not just
        // log the warning.
        ASSERT_TRUE(f.s.poll([&]() -> std::optional<bool> {
            return f.capture.count("direct (P2P) QUIC connection closed") ? std::optional(true) : std::nullopt;
        }));
        // count() looks at messages alone, while the reason is in the line's fields, so the
        // captured lines are searched one by one.
        bool reason_logged = false;
        for (const auto& line : f.capture.lines())
            if (line.message == "direct (P2P) QUIC connection closed" &&
                line.fields.find(c.reason) != std::string::npos)
                reason_logged = true;
        EXPECT_TRUE(reason_logged);
        EXPECT_EQ(f.capture.count("P2P upgrade complete; subsequent frames on direct"), 0u);
    }
}

}  // namespace
}  // namespace ov::host_engine::loopback
