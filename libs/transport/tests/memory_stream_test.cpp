/*
 * Moves bytes through in-memory streams and checks what each end sees. The first test sends a
 * mebibyte through a duplex from a second thread while the test's own thread reads until a
 * zero-length read, so the writer has to wait for the reader. The second destroys one end of a
 * pipe at a time and expects the surviving end to fail with an error, not a clean end.
 */
#include "ov/transport/memory_stream.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "stream_test_support.h"

namespace ov::transport {
namespace {

using stream_test::run;

asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(RecvHalf& recv) {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[5000];
    for (;;) {
        auto n = co_await recv.read_some(buf);
        if (!n) co_return std::unexpected(std::move(n).error());
        if (*n == 0) co_return out;
        out.insert(out.end(), buf, buf + *n);
    }
}

TEST(MemoryStream, CarriesBytesInOrderUnderBackPressure) {
    // Far more than the pipe holds, written from another thread.
    asio::io_context io;
    auto duplex = make_memory_duplex(io.get_executor(), 2);
    std::vector<std::uint8_t> data(1 << 20);
    // The `i / 977` term shifts the pattern, as `i * 31` alone repeats every 256 bytes.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + i / 977);

    asio::io_context writer_io;
    Status written = fail("not run");
    std::thread writer([&] {
        written = run(writer_io, [&]() -> asio::awaitable<Status> {
            if (auto r = co_await duplex.a.send->write_all(data); !r) co_return r;
            co_return co_await duplex.a.send->finish();
        }());
    });
    auto got = run(io, read_to_end(*duplex.b.recv));
    // Joined before the assertions: `written` is set on the other thread, and a failed ASSERT
    // returns from the test, which must not destroy a thread still joinable.
    writer.join();
    ASSERT_TRUE(written) << written.error().to_string();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, data);
}

TEST(MemoryStream, DroppedEndsAreResetsNotCleanEnds) {
    asio::io_context io;
    auto pipe = make_memory_pipe(io.get_executor());
    pipe.send.reset();
    std::uint8_t byte;
    auto r = run(io, pipe.recv->read_some(std::span(&byte, 1)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "stream reset by peer");
    EXPECT_EQ(r.error().kind(), kStreamResetKind);

    auto other = make_memory_pipe(io.get_executor());
    other.recv.reset();
    auto w = run(io, other.send->write_all(stream_test::bytes("x")));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "stream stopped by peer");
    EXPECT_EQ(w.error().kind(), kStreamStoppedKind);
}

}  // namespace
}  // namespace ov::transport
