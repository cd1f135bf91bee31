// The direct-path probe between loopback endpoints: which connection it
// keeps, whom it refuses, and how long it waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "ov/transport/p2p_probe.h"
#include "quic_test_support.h"

namespace ov::transport::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr ProbeOptions kShort{.half_deadline = 1500ms};

// The viewer's side of the probe, as far as a test needs it: it may dial the
// host and may accept the host's dial.
struct Viewer {
    bool dial = false;
    bool accept = false;
};

struct Outcome {
    std::optional<DirectPath> host;
    std::shared_ptr<QuicConnection> viewer_dialled;
    std::shared_ptr<QuicConnection> viewer_accepted;
    std::chrono::milliseconds elapsed{};
};

Outcome run_probe(asio::io_context& io, std::shared_ptr<QuicEndpoint> host, std::shared_ptr<QuicEndpoint> viewer,
                  Viewer v, std::vector<udp::endpoint> candidates, ProbeOptions opts = kShort) {
    auto task = [&]() -> asio::awaitable<Outcome> {
        Outcome out;
        auto viewer_dial = [&]() -> asio::awaitable<void> {
            if (!v.dial) co_return;
            auto r = co_await viewer->connect(addr_of(*host), "peer");
            if (r) out.viewer_dialled = *r;
        };
        auto viewer_accept = [&]() -> asio::awaitable<void> {
            if (!v.accept) co_return;
            asio::steady_timer t(io, opts.half_deadline + 500ms);
            auto r = co_await (viewer->accept() || t.async_wait(asio::use_awaitable));
            if (r.index() == 0 && std::get<0>(r)) out.viewer_accepted = *std::get<0>(r);
        };
        auto probe = [&]() -> asio::awaitable<void> {
            auto start = Clock::now();
            out.host = co_await probe_direct_path_multi(host, candidates, opts);
            out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        };
        co_await (probe() && viewer_dial() && viewer_accept());
        co_return out;
    };
    auto out = run_for(io, task(), 15s);
    drain(io, 100ms);  // let close frames arrive
    return out;
}

TEST(DirectPathProbe, PrefersTheAcceptedConnectionAndClosesTheDialledOne) {
    asio::io_context io;
    auto host = make_endpoint(io);
    auto viewer = make_endpoint(io);
    auto out = run_probe(io, host, viewer, {.dial = true, .accept = true}, {addr_of(*viewer)});
    ASSERT_TRUE(out.host);
    EXPECT_EQ(out.host->picked, "accepted");
    EXPECT_FALSE(out.host->connection->is_dialled());
    EXPECT_EQ(out.host->connection->remote_address(), addr_of(*viewer));
    EXPECT_FALSE(out.host->connection->close_error());
    // The viewer learns why the host's own dial was dropped.
    ASSERT_TRUE(out.viewer_accepted);
    auto why = run_for(io, out.viewer_accepted->closed(), 3s);
    EXPECT_EQ(why.kind, ConnectionError::Kind::application_closed);
    EXPECT_EQ(why.code, 0u);
    EXPECT_EQ(why.reason, "not chosen");
    // Both halves succeeded at once: no waiting for a deadline.
    EXPECT_LT(out.elapsed, kShort.half_deadline);
}

TEST(DirectPathProbe, RefusesStrangersAndAcceptsACandidate) {
    asio::io_context io;
    auto host = make_endpoint(io);
    auto viewer = make_endpoint(io);
    auto stranger = make_endpoint(io);
    std::optional<Result<std::shared_ptr<QuicConnection>>> stranger_dial;
    auto stranger_task = [&]() -> asio::awaitable<void> {
        stranger_dial = co_await stranger->connect(addr_of(*host), "peer");
    };
    asio::co_spawn(io, stranger_task(), asio::detached);
    // The viewer dials but does not answer the host's dial.
    auto out = run_probe(io, host, viewer, {.dial = true, .accept = false}, {addr_of(*viewer)});
    ASSERT_TRUE(out.host);
    EXPECT_EQ(out.host->picked, "accepted-only");
    EXPECT_EQ(out.host->connection->remote_address(), addr_of(*viewer));
    ASSERT_TRUE(stranger_dial);
    ASSERT_FALSE(*stranger_dial);
    EXPECT_EQ(stranger_dial->error().to_string(), "connection refused by peer");
}

TEST(DirectPathProbe, FallsBackToTheDialledConnection) {
    asio::io_context io;
    auto host = make_endpoint(io);
    auto viewer = make_endpoint(io);
    auto out = run_probe(io, host, viewer, {.dial = false, .accept = true},
                         {addr_of(*viewer), addr_of(*viewer), loopback(9)});
    ASSERT_TRUE(out.host);
    EXPECT_EQ(out.host->picked, "fallback-dialed");
    EXPECT_TRUE(out.host->connection->is_dialled());
    EXPECT_FALSE(out.host->connection->close_error());
    // Returned only once the accepting half gave up at its deadline.
    EXPECT_GE(out.elapsed, kShort.half_deadline - 50ms);
}

TEST(DirectPathProbe, GivesUpAfterTheDeadlineWhenNobodyAnswers) {
    asio::io_context io;
    auto host = make_endpoint(io);
    auto silent = make_endpoint(io);  // receives the dials, never accepts them
    auto out = run_probe(io, host, silent, {}, {addr_of(*silent), loopback(9)});
    EXPECT_FALSE(out.host);
    EXPECT_GE(out.elapsed, kShort.half_deadline - 50ms);
    EXPECT_LT(out.elapsed, kShort.half_deadline + 1000ms);
    // The endpoint is only borrowed.
    EXPECT_TRUE(host->local_addr());
}

TEST(DirectPathProbe, NoCandidatesReturnsAtOnce) {
    asio::io_context io;
    auto host = make_endpoint(io);
    auto start = Clock::now();
    auto r = run_for(io, probe_direct_path_multi(host, {}));
    EXPECT_FALSE(r);
    EXPECT_LT(Clock::now() - start, ProbeOptions{}.half_deadline) << "waited for a half with nothing to try";
}

}  // namespace
}  // namespace ov::transport::test
