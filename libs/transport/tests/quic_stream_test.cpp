// Streams between two loopback endpoints: large sealed and plain frames both
// ways, resets, back-pressure and urgency.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "ov/e2e_crypto/aead_key.h"
#include "ov/transport/encrypted_stream.h"
#include "ov/transport/stream_framing.h"
#include "quic_test_support.h"

namespace ov::transport::test {
namespace {

using namespace asio::experimental::awaitable_operators;

// Fills all 32 bytes with the seed, so two calls with the same seed give equal keys in separate
// objects, one for the sending end and one for the receiving end.
e2e_crypto::AeadKey key_from(std::uint8_t seed) {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(seed);
    return std::move(*e2e_crypto::AeadKey::from_raw(raw));
}

// Members are initialised in the order they are declared and destroyed in reverse. `io` has to
// come first and `c` last, because connecting needs the context and both endpoints.
struct Fixture : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<QuicEndpoint> server = make_endpoint(io);
    std::shared_ptr<QuicEndpoint> client = make_endpoint(io);
    ConnPair c = connected(io, *client, *server);
};

using QuicStreams = Fixture;

// Sealed records of up to 8 MiB travel both ways on one stream, in order.
TEST_F(QuicStreams, SealedRecordsBothWaysIncludingEightMebibytes) {
    // Covers an empty record, a single byte, and a 17-byte record between two of 8 MiB, which
    // would show bytes left over from a large record.
    const std::vector<std::size_t> sizes = {0, 1, 1200, 65536, 8u << 20, 17, 8u << 20};
    auto task = [&]() -> asio::awaitable<Status> {
        auto s = co_await c.dialled->open_bi();
        if (!s) co_return std::unexpected(s.error());
        // Each direction has its own key, seed 1 one way and seed 2 the other, and each end of a
        // direction holds its own copy.
        auto h2v_send = key_from(1), h2v_recv = key_from(1), v2h_send = key_from(2), v2h_recv = key_from(2);
        // The peer learns of the stream with its first record.
        auto writer = [&](SendHalf& half, e2e_crypto::AeadKey& key, std::uint32_t seed, std::size_t from,
                          std::size_t to) -> asio::awaitable<Status> {
            // A call sends only records `from` up to but not including `to`. The dialling side
            // calls this twice, so a second sender carries on with the same key object while a
            // single receiver at the far end reads across both.
            EncryptedSender tx(half, key);
            for (std::size_t i = from; i < to; ++i)
                if (auto r = co_await tx.send(pattern(sizes[i], seed + static_cast<std::uint32_t>(i))); !r) co_return r;
            co_return Status{};
        };
        auto reader = [&](RecvHalf& half, e2e_crypto::AeadKey& key, std::uint32_t seed) -> asio::awaitable<Status> {
            EncryptedReceiver rx(half, key);
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                // The limit of 16 MiB is twice the largest record, so it never refuses one of
                // these.
                auto got = co_await rx.recv(16u << 20);
                if (!got) co_return std::unexpected(got.error());
                if (*got != pattern(sizes[i], seed + static_cast<std::uint32_t>(i)))
                    co_return fail("record " + std::to_string(i) + " differs");
            }
            co_return Status{};
        };
        // Record 0 is sent by itself because accept_bi() would otherwise wait for a stream nobody
        // has written to. Its payload is empty, yet it still has to make the stream visible to the
        // peer. The writer below then goes on from record 1.
        auto first = co_await writer(s->send, h2v_send, 100, 0, 1);
        if (!first) co_return first;
        auto in = co_await c.accepted->accept_bi();
        if (!in) co_return std::unexpected(in.error());
        // All four run together: each direction carries over 16 MiB, so a writer left without its
        // reader would stall on flow control. The seeds, 100 and 200 plus the record index, keep
        // the two directions apart.
        auto [a, b, d, e] =
            co_await (writer(s->send, h2v_send, 100, 1, sizes.size()) && reader(in->recv, h2v_recv, 100) &&
                      writer(in->send, v2h_send, 200, 0, sizes.size()) && reader(s->recv, v2h_recv, 200));
        for (auto* st : {&a, &b, &d, &e})
            if (!*st) co_return *st;
        co_return Status{};
    };
    auto r = run_for(io, task(), 60s);
    EXPECT_TRUE(r) << r.error().to_string();
}

// Each frame has its own seed, `i * 100 + k`, with k below 20, so frames of different streams
// never share one. Frame 7 of stream 3 has 1000 + 37 * 7 = 1259 bytes and seed 307.
TEST_F(QuicStreams, PlainFramesAndManyStreamsInterleave) {
    constexpr int kStreams = 12;
    auto one = [&](int i) -> asio::awaitable<Status> {
        auto s = co_await c.dialled->open_bi();
        if (!s) co_return std::unexpected(s.error());
        for (int k = 0; k < 20; ++k)
            if (auto w = co_await send_framed(s->send, pattern(1000 + 37 * k, i * 100 + k)); !w) co_return w;
        co_return co_await s->send.finish();
    };
    auto server_side = [&]() -> asio::awaitable<Status> {
        for (int n = 0; n < kStreams; ++n) {
            auto in = co_await c.accepted->accept_bi();
            if (!in) co_return std::unexpected(in.error());
            // Stream ids tell which sender it was: client bidi ids are 0, 4, 8...
            int i = static_cast<int>(in->recv.id() / 4);
            for (int k = 0; k < 20; ++k) {
                auto f = co_await recv_framed(in->recv, 1 << 20);
                if (!f) co_return std::unexpected(f.error());
                if (*f != pattern(1000 + 37 * k, i * 100 + k)) co_return fail("frame differs");
            }
            auto end = co_await read_to_end(in->recv);
            if (!end || !end->empty()) co_return fail("no clean end");
        }
        co_return Status{};
    };
    // Sends the streams one after another, so on this fresh connection the stream opened as number
    // i gets id 4 * i. The receiving side relies on that when it divides the id by 4: id 8 belongs
    // to sender 2. Opening them concurrently would break the match.
    auto all = [&]() -> asio::awaitable<Status> {
        for (int i = 0; i < kStreams; ++i)
            if (auto r = co_await one(i); !r) co_return r;
        co_return Status{};
    };
    // Wraps the combined operation in a coroutine of its own, so run_for gets one awaitable and
    // hands back both results.
    auto both = [&]() -> asio::awaitable<std::tuple<Status, Status>> { co_return co_await (all() && server_side()); };
    auto [a, b] = run_for(io, both());
    EXPECT_TRUE(a) << a.error().to_string();
    EXPECT_TRUE(b) << b.error().to_string();
}

TEST_F(QuicStreams, ResetAndStopReachThePeer) {
    auto task = [&]() -> asio::awaitable<std::tuple<std::string, std::string>> {
        auto s = co_await c.dialled->open_bi();
        (void)co_await s->send.write_all(pattern(10, 1));
        auto in = co_await c.accepted->accept_bi();
        // The reset may overtake the 10 bytes or arrive after them, so the loop below accepts data
        // first and reads on until the error comes.
        s->send.reset(9);
        std::vector<std::uint8_t> buf(100);
        std::string read_error;
        for (;;) {
            auto n = co_await in->recv.read_some(buf);
            if (!n) {
                read_error = n.error().kind() + " " + n.error().to_string();
                break;
            }
            // A clean end leaves `read_error` empty, which the comparison at the end of the test
            // then reports.
            if (*n == 0) break;
        }
        // The other direction: the reader asks the writer to stop.
        in->recv.stop(4);
        (void)co_await in->send.write_all(pattern(10, 2));
        auto back = co_await s->recv.read_some(buf);
        // Stopping only after the read above has returned means this direction was in use when it
        // was stopped.
        s->recv.stop(11);
        std::string write_error;
        asio::steady_timer t(io);
        // The stop takes time to reach the writer, so the first writes may still succeed. Up to
        // 200 tries, 5 ms apart, give it about a second; if no write fails, the string stays empty
        // and the test fails.
        for (int i = 0; i < 200 && write_error.empty(); ++i) {
            auto w = co_await in->send.write_all(pattern(1000, 3));
            if (!w) write_error = w.error().kind() + " " + w.error().to_string();
            t.expires_after(5ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return std::tuple{read_error, write_error};
    };
    auto [read_error, write_error] = run_for(io, task());
    EXPECT_EQ(read_error, "stream-reset stream reset by peer: error code 9");
    EXPECT_EQ(write_error, "stream-stopped stream stopped by peer");
}

// A read that fails because the stream or its connection ended in good order
// is told apart from one that fails by a fault.
TEST(QuicStreamEnds, GoodOrderIsToldFromAFault) {
    struct Case {
        const char* name;
        bool finish;  // the writer ends its stream (a wait, so not in `end`)
        // A plain function pointer, so the entries have to be lambdas without captures, and as it
        // returns void it cannot await anything.
        void (*end)(QuicStream& writer, ConnPair& c);
        bool good_order;
    };
    const Case cases[] = {
        {"writer finishes between records", true, [](QuicStream&, ConnPair&) {}, true},
        {"writer's side closes with code 0", false, [](QuicStream&, ConnPair& c) { c.dialled->close(0, "viewer gone"); },
         true},
        {"reader's side closes", false, [](QuicStream&, ConnPair& c) { c.accepted->close(0, "session end"); }, true},
        {"writer resets the stream", false, [](QuicStream& w, ConnPair&) { w.send.reset(9); }, false},
        {"writer's side closes with an error code", false,
         [](QuicStream&, ConnPair& c) { c.dialled->close(7, "broken"); }, false},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        asio::io_context io;
        auto server = make_endpoint(io);
        auto client = make_endpoint(io);
        ConnPair c = connected(io, *client, *server);
        auto task = [&]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
            auto w = co_await c.dialled->open_bi();
            if (!w) co_return std::unexpected(std::move(w).error());
            // One whole frame is sent and read before the stream ends. The second read therefore
            // starts on a frame boundary, where an end can count as good order.
            if (auto sent = co_await send_framed(w->send, pattern(10, 1)); !sent)
                co_return std::unexpected(std::move(sent).error());
            auto r = co_await c.accepted->accept_bi();
            if (!r) co_return std::unexpected(std::move(r).error());
            if (auto first = co_await recv_framed(r->recv, 1024); !first) co_return first;
            if (cs.finish) {
                if (auto done = co_await w->send.finish(); !done) co_return std::unexpected(std::move(done).error());
            }
            cs.end(*w, c);
            co_return co_await recv_framed(r->recv, 1024);
        };
        auto second = run_for(io, task());
        // Even a clean finish arrives as an error here, because recv_framed() was asked for a
        // frame and there was none. ended_in_good_order() has to tell the cases apart from that
        // error alone.
        ASSERT_FALSE(second);
        EXPECT_EQ(ended_in_good_order(second.error()), cs.good_order) << second.error().to_string();
    }
}

// A writer far ahead of its reader waits instead of buffering without bound,
// and every byte still arrives.
TEST_F(QuicStreams, WriterWaitsForASlowReader) {
    const auto data = pattern(24u << 20, 5);
    std::size_t written_before_reading = 0;
    auto task = [&]() -> asio::awaitable<Status> {
        auto s = co_await c.dialled->open_bi();
        bool done = false;
        auto writer = [&]() -> asio::awaitable<Status> {
            // 24 MiB divides into exactly 96 pieces of 256 KiB, so subspan() never reaches past
            // the end. Another data size would need a shorter last piece.
            constexpr std::size_t kPiece = 256 * 1024;
            for (std::size_t off = 0; off < data.size(); off += kPiece) {
                if (auto w = co_await s->send.write_all(std::span(data).subspan(off, kPiece)); !w) co_return w;
                // Recorded only until the reader starts, so the value tells how far the writer got
                // by itself during the 300 ms.
                if (!done) written_before_reading = off + kPiece;
            }
            co_return co_await s->send.finish();
        };
        auto reader = [&]() -> asio::awaitable<Status> {
            asio::steady_timer t(io, 300ms);
            co_await t.async_wait(asio::use_awaitable);
            done = true;
            auto in = co_await c.accepted->accept_bi();
            if (!in) co_return std::unexpected(in.error());
            auto got = co_await read_to_end(in->recv);
            if (!got) co_return std::unexpected(got.error());
            if (*got != data) co_return fail("data differs");
            co_return Status{};
        };
        auto [w, r] = co_await (writer() && reader());
        if (!w) co_return w;
        co_return r;
    };
    auto r = run_for(io, task(), 30s);
    ASSERT_TRUE(r) << r.error().to_string();
    // Flow-control window plus the send buffer, far below the whole.
    EXPECT_LT(written_before_reading, 16u << 20);
    // Rules out a writer that never got going, which would meet the upper bound without showing
    // anything.
    EXPECT_GT(written_before_reading, 0u);
}

// A peer that opens streams and abandons them at once (reset and stop) gets
// new stream credit only as the application takes the streams, so streams
// nobody accepted cannot pile up without bound.
TEST_F(QuicStreams, AbandonedStreamsWaitForTheApplicationToTakeThem) {
    constexpr int kStreams = 160;
    int opened = 0;
    auto opener = [&]() -> asio::awaitable<Status> {
        asio::steady_timer t(io);
        // `opened` goes up only after a stream has been opened, written and abandoned, so while
        // open_bi() waits for credit it holds the number of streams completed so far.
        for (; opened < kStreams; ++opened) {
            auto s = co_await c.dialled->open_bi();
            if (!s) co_return std::unexpected(s.error());
            if (auto w = co_await s->send.write_all(pattern(1, 0)); !w) co_return w;
            s->send.reset(5);
            s->recv.stop(5);
            t.expires_after(1ms);  // let the peer see the stream before its end
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return Status{};
    };
    // Empty while the opener runs, then set to its result: `*done` asks whether it has finished,
    // `**done` whether it succeeded. The detached coroutine holds its own reference to it.
    auto done = std::make_shared<std::optional<Status>>();
    asio::co_spawn(io, [&, done]() -> asio::awaitable<void> { done->emplace(co_await opener()); }, asio::detached);
    drain(io, 1000ms);
    // At about 1 ms a stream, 160 streams would have been done within this second if nothing held
    // the opener back.
    EXPECT_FALSE(*done);
    EXPECT_LE(opened, 100);  // the stream limit the peer granted at the start
    // Taking the streams lets the opener finish; each one reads as reset.
    auto taker = [&]() -> asio::awaitable<Status> {
        std::vector<std::uint8_t> buf(16);
        for (int i = 0; i < kStreams; ++i) {
            auto in = co_await c.accepted->accept_bi();
            if (!in) co_return std::unexpected(in.error());
            for (;;) {
                auto n = co_await in->recv.read_some(buf);
                // The error is the expected end of the stream. The one byte sent before the reset
                // may or may not be read first, and both are accepted.
                if (!n) break;
                if (*n == 0) co_return fail("stream " + std::to_string(i) + " ended cleanly");
            }
        }
        co_return Status{};
    };
    auto taken = run_for(io, taker(), 20s);
    EXPECT_TRUE(taken) << taken.error().to_string();
    // The taker can finish before the opener has noted its own end, so the context is run a little
    // longer, with a limit of 5 s.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!*done && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
    ASSERT_TRUE(*done);
    EXPECT_TRUE(**done) << (*done)->error().to_string();
}

// A small urgent message overtakes a bulk transfer queued before it.
TEST_F(QuicStreams, UrgentStreamOvertakesBulk) {
    const auto bulk = pattern(32u << 20, 6);
    std::size_t bulk_received_at_urgent = 0;
    auto task = [&]() -> asio::awaitable<Status> {
        // The argument is the urgency: the stream opened with 0 has to get ahead of the one opened
        // with 7.
        auto bulk_s = co_await c.dialled->open_bi(7);
        auto urgent_s = co_await c.dialled->open_bi(0);
        // Announce both streams so the receiver holds both before the race.
        (void)co_await bulk_s->send.write_all(pattern(1, 0));
        (void)co_await urgent_s->send.write_all(pattern(1, 0));
        auto in1 = co_await c.accepted->accept_bi();
        auto in2 = co_await c.accepted->accept_bi();
        // The streams are matched by id, so the test does not depend on the order in which they
        // are accepted.
        auto& bulk_in = in1->recv.id() == bulk_s->send.id() ? *in1 : *in2;
        auto& urgent_in = in1->recv.id() == bulk_s->send.id() ? *in2 : *in1;
        std::size_t bulk_received = 0;
        auto bulk_writer = [&]() -> asio::awaitable<Status> {
            if (auto w = co_await bulk_s->send.write_all(bulk); !w) co_return w;
            co_return co_await bulk_s->send.finish();
        };
        auto urgent_writer = [&]() -> asio::awaitable<Status> {
            // Start once the bulk stream is well under way.
            asio::steady_timer t(io);
            // Waits by polling with a timer. Each await gives the other coroutines on this context
            // a turn; a loop without one would keep the bulk reader from ever raising the count.
            while (bulk_received < (2u << 20)) {
                t.expires_after(1ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            if (auto w = co_await urgent_s->send.write_all(pattern(2000, 7)); !w) co_return w;
            co_return co_await urgent_s->send.finish();
        };
        auto bulk_reader = [&]() -> asio::awaitable<Status> {
            std::vector<std::uint8_t> buf(64 * 1024);
            for (;;) {
                auto n = co_await bulk_in.recv.read_some(buf);
                if (!n) co_return std::unexpected(n.error());
                if (*n == 0) co_return Status{};
                // Counts the bytes without comparing them, since this test is about order of
                // arrival. The urgent reader samples this counter when its own stream ends.
                bulk_received += *n;
            }
        };
        auto urgent_reader = [&]() -> asio::awaitable<Status> {
            auto got = co_await read_to_end(urgent_in.recv);
            if (!got) co_return std::unexpected(got.error());
            bulk_received_at_urgent = bulk_received;
            // 2001 is the one byte that announced the stream plus the 2000 of the message.
            if (got->size() != 2001) co_return fail("urgent message incomplete");
            co_return Status{};
        };
        auto [a, b, d, e] = co_await (bulk_writer() && urgent_writer() && bulk_reader() && urgent_reader());
        for (auto* st : {&a, &b, &d, &e})
            if (!*st) co_return *st;
        co_return Status{};
    };
    auto r = run_for(io, task(), 30s);
    ASSERT_TRUE(r) << r.error().to_string();
    // 32 MiB less 8 MiB: the urgent message has to be complete while more than 8 MiB of the bulk
    // data is still to be read. Sent in plain queue order, it would come after nearly all of it.
    EXPECT_LT(bulk_received_at_urgent, bulk.size() - (8u << 20));
}

}  // namespace
}  // namespace ov::transport::test
