// What a writer reads of the path under its stream: the backlog it has
// written that has not left, the wait for that backlog to drain, and the
// connection's measures of the line.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "ov/transport/memory_stream.h"
#include "quic_test_support.h"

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
