// A line that goes down for seconds while a sender has data in flight: once
// it is back, the connection finds out within a fraction of a second, not at
// its next probe, whose time-out has doubled with each unanswered one.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "ov/testing/impaired_line.h"
#include "quic_test_support.h"

namespace ov::transport::test {
namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> pause(std::chrono::nanoseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(QuietLine, TheConnectionFindsTheLineAgainSoonAfterAnOutage) {
    asio::io_context io;
    auto server = make_endpoint(io);
    auto client = make_endpoint(io);
    ov::testing::ImpairedLine::Options lo;
    lo.far_address = "127.0.0.1:" + std::to_string(addr_of(*server).port());
    lo.up = {.delay = 20ms, .rate_bps = 25'000'000};
    lo.down = {.delay = 20ms};
    auto line = ov::testing::ImpairedLine::start(lo);
    ASSERT_TRUE(line) << line.error().to_string();

    // The receiver notes when the first byte after the outage arrives.
    std::optional<Clock::time_point> returned;
    std::optional<Clock::time_point> first_after;
    // What the sender sent into the cut line in its last two seconds.
    std::uint64_t looked_late = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await server->accept();
        if (!conn) co_return;
        auto s = co_await (*conn)->accept_bi();
        if (!s) co_return;
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
            auto n = co_await s->recv.read_some(buf);
            if (!n || *n == 0) co_return;
            if (returned && !first_after) first_after = Clock::now();
        }
    }, asio::detached);

    std::optional<Status> outcome;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await client->connect({asio::ip::address_v4::loopback(), (*line)->port()}, "peer");
        if (!conn) {
            outcome = fail(conn.error().context("dial through the line"));
            co_return;
        }
        auto s = co_await (*conn)->open_bi();
        if (!s) {
            outcome = fail(s.error().context("open a stream"));
            co_return;
        }
        // 4 KB every 50 ms: little in flight, as with a quiet screen. The
        // line goes down after a second, for 3.5 s, long enough for the
        // probe time-out to have doubled five times; the block written as
        // it goes is lost, and nothing more is written, as a sender of video
        // does that sees nothing answered. What arrives after the outage is
        // that block, sent again once the connection knows the line is back.
        const auto start = Clock::now();
        const auto block = pattern(4096, 1);
        while (Clock::now() - start < 1s) {
            if (!co_await s->send.write_all(block)) co_return;
            co_await pause(50ms);
        }
        (*line)->set_down(true);
        if (!co_await s->send.write_all(block)) co_return;
        co_await pause(1500ms);
        const auto looked_before = (*line)->counters().up.dropped_down;
        co_await pause(2000ms);
        looked_late = (*line)->counters().up.dropped_down - looked_before;
        (*line)->set_down(false);
        returned = Clock::now();
        while (!first_after && Clock::now() - *returned < 5500ms) co_await pause(10ms);
        outcome = Status{};
        (*conn)->close(0, "done");
        client->close();
        server->close();
    }, asio::detached);
    io.run_for(20s);
    ASSERT_TRUE(outcome) << "the sender never finished";
    ASSERT_TRUE(*outcome) << outcome->error().to_string();
    ASSERT_TRUE(returned);
    ASSERT_TRUE(first_after) << "nothing arrived in the 5.5 s after the line returned";
    const double ms = std::chrono::duration<double, std::milli>(*first_after - *returned).count();
    std::printf("first byte after the outage: %.0f ms after the line returned; %llu datagrams in the outage's "
                "last 2 s\n",
                ms, static_cast<unsigned long long>(looked_late));
    // Probing with a doubling time-out sends one probe, or two, in those two
    // seconds.
    EXPECT_GE(looked_late, 6u);
    // A quarter-second ping and the line's round trip, with room for a
    // loaded machine; the next doubled probe comes up to the outage's length
    // after its end.
    EXPECT_LT(ms, 1200.0);
}

}  // namespace
}  // namespace ov::transport::test
