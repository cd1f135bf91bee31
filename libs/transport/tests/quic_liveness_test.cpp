// Keep-alive, idle timeout and loss, through a forwarder between the endpoints.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "ov/testing/quic_timeouts.h"
#include "ov/transport/stream_framing.h"
#include "quic_test_support.h"
#include "udp_relay.h"

namespace ov::transport::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// The endpoints get a null transport and so take their timeouts from `env`, which is therefore
// made before them. The same holds for the other tests here that pass nullptr.
TEST(QuicLiveness, KeepAliveOutlastsTheIdleTimeout) {
    ov::testing::QuicTimeouts env("1", "2");
    asio::io_context io;
    auto server = make_endpoint(io, {.pin = std::nullopt, .alpn = "ov/1", .transport = nullptr});
    auto client = make_endpoint(io, {.pin = std::nullopt, .alpn = "ov/1", .transport = nullptr});
    auto c = connected(io, *client, *server);
    drain(io, 3500ms);  // no application traffic for well over the idle timeout
    EXPECT_FALSE(c.dialled->close_error());
    EXPECT_FALSE(c.accepted->close_error());
}

// The largest values the variables accept are "practically never", not an
// overflow that turns into no timeout, a tiny one, or a crash.
TEST(QuicLiveness, LargestTimeoutsStillCarryAConnection) {
    // Both values are 2^64 - 1, the largest an unsigned 64-bit integer holds, so converting them
    // to a finer unit without a clamp would wrap around.
    ov::testing::QuicTimeouts env("18446744073709551615", "18446744073709551615");
    asio::io_context io;
    auto server = make_endpoint(io, {.pin = std::nullopt, .alpn = "ov/1", .transport = nullptr});
    auto client = make_endpoint(io, {.pin = std::nullopt, .alpn = "ov/1", .transport = nullptr});
    auto c = connected(io, *client, *server);
    drain(io, 300ms);
    EXPECT_FALSE(c.dialled->close_error());
    EXPECT_FALSE(c.accepted->close_error());
}

TEST(QuicLiveness, SilentConnectionTimesOutWithoutKeepAlive) {
    asio::io_context io;
    // With 600 s between keep-alives, none is sent before the 1000 ms idle timeout runs out.
    auto quiet = settings(600s, 1000ms);
    auto server = make_endpoint(io, {.pin = std::nullopt, .alpn = "ov/1", .transport = quiet});
    auto client = make_endpoint(io, {.pin = std::nullopt, .alpn = "ov/1", .transport = quiet});
    auto c = connected(io, *client, *server);
    auto start = Clock::now();
    auto why = run_for(io, c.dialled->closed(), 5s);
    EXPECT_EQ(why.kind, ConnectionError::Kind::timed_out);
    // Well above the one-second timeout to allow for a loaded machine, yet below the 5 s given to
    // run_for.
    EXPECT_LT(Clock::now() - start, 4s);
}

TEST(QuicLiveness, VanishedPeerIsDetected) {
    ov::testing::QuicTimeouts env("1", "1");
    asio::io_context io;
    auto server = make_endpoint(io, {.pin = std::nullopt, .alpn = "ov/1", .transport = nullptr});
    auto client = make_endpoint(io, {.pin = std::nullopt, .alpn = "ov/1", .transport = nullptr});
    UdpRelay relay(io, addr_of(*server), {});
    auto c = connect_via(io, *client, *server, relay);
    // Turned on only after the handshake, which has to pass through the relay first.
    relay.blackhole(true);
    auto start = Clock::now();
    auto why = run_for(io, c.dialled->closed(), 6s);
    EXPECT_EQ(why.kind, ConnectionError::Kind::timed_out);
    EXPECT_LT(Clock::now() - start, 4s);
    // Reads on the dead connection fail instead of waiting forever.
    auto s = run_for(io, c.accepted->closed(), 6s);
    // The accepting side hears nothing either, so it has to reach the same verdict by its own
    // timer, with no close frame to tell it.
    EXPECT_EQ(s.kind, ConnectionError::Kind::timed_out);
}

// Every frame arrives intact and in order although the path drops and
// reorders datagrams.
TEST(QuicLiveness, FramesSurviveLossAndReordering) {
    asio::io_context io;
    auto server = make_endpoint(io);
    auto client = make_endpoint(io);
    // The fixed seed gives the relay the same random sequence in each run, though timing can still
    // vary which datagram meets which draw.
    UdpRelay relay(io, addr_of(*server), {.drop = 0.03, .reorder = 0.03, .seed = 7});
    auto c = connect_via(io, *client, *server, relay);
    constexpr int kFrames = 300;
    // Spreads the sizes over 1 to 20000 bytes: frame 0 has 1 byte, frame 1 has 7920, and frame 3
    // has 23757 % 20000 + 1 = 3758. Writer and reader both compute it, so no size needs to be
    // passed between them.
    auto size_of = [](int i) { return static_cast<std::size_t>(1 + (i * 7919) % 20000); };
    auto task = [&]() -> asio::awaitable<Status> {
        auto s = co_await c.dialled->open_bi();
        if (!s) co_return std::unexpected(s.error());
        auto writer = [&]() -> asio::awaitable<Status> {
            for (int i = 0; i < kFrames; ++i)
                if (auto w = co_await send_framed(s->send, pattern(size_of(i), i)); !w) co_return w;
            co_return co_await s->send.finish();
        };
        auto reader = [&]() -> asio::awaitable<Status> {
            auto in = co_await c.accepted->accept_bi();
            if (!in) co_return std::unexpected(in.error());
            for (int i = 0; i < kFrames; ++i) {
                auto f = co_await recv_framed(in->recv, 1 << 20);
                if (!f) co_return std::unexpected(f.error());
                // The index sets both the length and the pattern's seed, so a frame delivered in
                // another's place shows up as a difference.
                if (*f != pattern(size_of(i), i)) co_return fail("frame " + std::to_string(i) + " differs");
            }
            // Reading on after the last frame has to give an empty, successful result: no stray
            // bytes and no reset.
            auto end = co_await read_to_end(in->recv);
            if (!end || !end->empty()) co_return fail("no clean end after the last frame");
            co_return Status{};
        };
        // Writer and reader have to overlap, since the frames together exceed what a stream can be
        // relied on to buffer. Errors come back as values, which `&&` does not treat as failures,
        // so it waits for both; the writer's error is reported first.
        auto [w, r] = co_await (writer() && reader());
        if (!w) co_return w;
        co_return r;
    };
    auto r = run_for(io, task(), 30s);
    EXPECT_TRUE(r) << r.error().to_string();
    // Without these two checks the test could pass on a path that never dropped or reordered
    // anything.
    EXPECT_GT(relay.dropped(), 0u);
    EXPECT_GT(relay.reordered(), 0u);
}

}  // namespace
}  // namespace ov::transport::test
