// What a writer reads of the path under its stream: the backlog it has
// written that has not left, the wait for that backlog to drain, and the
// connection's measures of the line.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <functional>

#include "ov/transport/memory_stream.h"
#include "quic_test_support.h"
#include "udp_relay.h"

namespace ov::transport::test {
namespace {

struct SendPath : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<QuicEndpoint> server = make_endpoint(io);
    std::shared_ptr<QuicEndpoint> client = make_endpoint(io);
    ConnPair c = connected(io, *client, *server);
};

TEST_F(SendPath, TheBacklogIsWhatNoPacketCarriedYetAndDrainsAsThePeerReads) {
    constexpr std::size_t kBytes = 3u << 20;
    constexpr std::uint64_t kEnough = 64 * 1024;
    auto received = std::make_shared<std::size_t>(0);
    auto task = [&]() -> asio::awaitable<Status> {
        auto s = co_await c.dialled->open_bi();
        if (!s) co_return std::unexpected(s.error());
        auto peer = [](std::shared_ptr<QuicConnection> conn, std::shared_ptr<std::size_t> got) -> asio::awaitable<void> {
            auto in = co_await conn->accept_bi();
            if (!in) co_return;
            std::vector<std::uint8_t> buf(64 * 1024);
            for (;;) {
                auto n = co_await in->recv.read_some(buf);
                if (!n || *n == 0) co_return;
                *got += *n;
            }
        };
        asio::co_spawn(io, peer(c.accepted, received), asio::detached);

        if (auto w = co_await s->send.write_all(pattern(kBytes, 7)); !w) co_return w;
        // Nothing has been sent yet: the write loop runs after this task
        // yields.
        const auto before = s->send.path_figures();
        if (!before || before->unsent != kBytes) co_return fail("the whole write should be unsent at first");

        co_await s->send.drained_to(kEnough);
        const auto after = s->send.path_figures();
        if (!after || after->unsent > kEnough) co_return fail("drained_to returned with more than asked unsent");
        if (after->smoothed_rtt.count() <= 0 || after->cwnd == 0)
            co_return fail("no round-trip time or congestion window measured");

        co_await s->send.drained_to(0);
        if (s->send.path_figures()->unsent != 0) co_return fail("drained_to(0) returned with bytes unsent");
        co_return co_await s->send.finish();
    };
    auto outcome = run_for(io, task());
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (*received < kBytes && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
    EXPECT_EQ(*received, kBytes);
}

// A backlog that can never leave (the connection went away) must not hold
// its writer for ever: the wait ends and the next write says why.
TEST_F(SendPath, TheWaitEndsWhenTheConnectionDoes) {
    auto task = [&]() -> asio::awaitable<Status> {
        auto s = co_await c.dialled->open_bi();
        if (!s) co_return std::unexpected(s.error());
        if (auto w = co_await s->send.write_all(pattern(2u << 20, 3)); !w) co_return w;
        c.dialled->close(0, "done");
        co_await s->send.drained_to(0);
        auto next = co_await s->send.write_all(pattern(16, 4));
        if (next) co_return fail("a write after the close succeeded");
        co_return Status{};
    };
    auto outcome = run_for(io, task(), 10s);
    EXPECT_TRUE(outcome) << outcome.error().to_string();
}

// Once the stream can carry nothing more, however that came about, its
// figures say so and show none of the dead connection's last measures as the
// line's: a writer that waits for the backlog to drain would otherwise wait
// for ever, and its wait for the backlog ends at once.
TEST(SendPathEnded, TheFiguresSayWhenTheStreamCanCarryNothingMore) {
    enum class End { peer_closed, closed_here, reset_here, stopped_by_peer, line_cut_until_idle };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {{"the peer closes the connection", End::peer_closed},
                          {"this side closes the connection", End::closed_here},
                          {"this side resets the stream", End::reset_here},
                          {"the peer stops the stream", End::stopped_by_peer},
                          {"the line is cut until the idle time-out", End::line_cut_until_idle}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // A short idle time-out for the cut line; the keep-alive holds every
        // other connection open meanwhile.
        const auto transport = settings(1s, 2000ms);
        const EndpointOptions options{.pin = std::nullopt, .alpn = std::string(kAlpn), .transport = transport};
        auto server = make_endpoint(io, options);
        auto client = make_endpoint(io, options);
        UdpRelay relay(io, addr_of(*server), {});
        auto conn = connect_via(io, *client, *server, relay);
        auto run_until = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            io.restart();
            while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
            return done();
        };

        auto s = run_for(io, conn.dialled->open_bi());
        ASSERT_TRUE(s) << s.error().to_string();
        ASSERT_TRUE(run_for(io, s->send.write_all(pattern(64 * 1024, 1))));
        // The peer takes the stream (it learns of it with its first bytes)
        // and keeps it, reading nothing.
        auto peer = run_for(io, conn.accepted->accept_bi());
        ASSERT_TRUE(peer) << peer.error().to_string();
        ASSERT_TRUE(run_until([&] { return s->send.path_figures()->smoothed_rtt.count() > 0; }, 10s));
        const auto live = *s->send.path_figures();
        EXPECT_FALSE(live.ended);
        EXPECT_GT(live.cwnd, 0u);

        switch (c.end) {
            case End::peer_closed:
                conn.accepted->close(0, "gone");
                break;
            case End::closed_here:
                conn.dialled->close(0, "done");
                break;
            case End::reset_here:
                s->send.reset(7);
                break;
            case End::stopped_by_peer:
                peer->recv.stop(7);
                break;
            case End::line_cut_until_idle:
                relay.blackhole(true);
                // More than the window lets out: a backlog that never leaves.
                ASSERT_TRUE(run_for(io, s->send.write_all(pattern(2u << 20, 2))));
                break;
        }
        ASSERT_TRUE(run_until([&] { return s->send.path_figures()->ended; }, 10s))
            << "the figures still show a live stream";
        const auto ended = *s->send.path_figures();
        EXPECT_EQ(ended.delivery_rate, 0u);
        EXPECT_EQ(ended.pacing_rate, 0u);
        EXPECT_EQ(ended.cwnd, 0u);
        EXPECT_EQ(ended.bytes_in_flight, 0u);
        EXPECT_EQ(ended.smoothed_rtt.count(), 0);
        EXPECT_EQ(ended.unanswered_probes, 0u);
        EXPECT_EQ(ended.unanswered_for.count(), 0);
        if (c.end == End::line_cut_until_idle) {
            EXPECT_GT(ended.unsent, 0u) << "the backlog that was left behind";
            EXPECT_EQ(conn.dialled->close_error()->kind, ConnectionError::Kind::timed_out);
        }
        auto wait = [&]() -> asio::awaitable<bool> {
            co_await s->send.drained_to(0);
            co_return true;
        };
        EXPECT_TRUE(run_for(io, wait(), 5s));
        EXPECT_FALSE(run_for(io, s->send.write_all(pattern(16, 3)))) << "a write after the end succeeded";
    }
}

TEST(SendPathWithoutFigures, AMemoryPipeMeasuresNothingAndNeverWaits) {
    asio::io_context io;
    auto pipe = make_memory_pipe(io.get_executor());
    EXPECT_FALSE(pipe.send->path_figures());
    auto task = [&]() -> asio::awaitable<bool> {
        co_await pipe.send->drained_to(0);
        co_return true;
    };
    EXPECT_TRUE(run_for(io, task(), 5s));
}

}  // namespace
}  // namespace ov::transport::test
