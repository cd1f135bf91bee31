// What a peer can make a reader hold with a length word alone.
#include <gtest/gtest.h>

#include <asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "ov/host_ipc/framing.h"
#include "ov/host_ipc/handshake.h"
#include "ov/host_ipc/ui_bound.h"
#include "test_support.h"

#ifdef __SANITIZE_ADDRESS__
// The sanitizer's allocator keeps its own count; GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace ov::host_ipc {
namespace {

long long heap_in_use() {
#ifdef __SANITIZE_ADDRESS__
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const auto info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
#endif
}

constexpr long long kMiB = 1024 * 1024;

// Sends a header word announcing the largest body and a few bytes of it, lets
// `read` take what arrived and wait for the rest, and returns how much more
// heap is in use while it waits. The sender then closes and the reader must
// end with "early eof".
template <class T, class Read>
long long heap_held_while_waiting(std::uint32_t word, Read read) {
    asio::io_context io;
    test::SocketPair pair(io);
    asio::write(pair.a, asio::buffer(test::be32(word) + std::string(100, '{')));
    std::optional<Result<T>> out;
    const long long before = heap_in_use();
    test::spawn_into(io, read(pair.b), out);
    io.run_for(std::chrono::milliseconds(50));
    const long long held = heap_in_use() - before;
    EXPECT_FALSE(out.has_value()) << "the reader did not wait for the body";
    pair.a.close();
    io.run();
    EXPECT_TRUE(out && !*out && out->error().to_string() == "early eof");
    return held;
}

TEST(FrameMemory, AnnouncedLengthAloneCommitsNoBody) {
    EXPECT_LT(heap_held_while_waiting<UiBound>(kMaxFrameBody, [](UnixSocket& s) { return read_framed<UiBound>(s); }),
              kMiB);
    EXPECT_LT(heap_held_while_waiting<AgentEvent>(kMaxFrameBody, [](UnixSocket& s) { return read_agent_frame(s); }),
              kMiB);
    EXPECT_LT(heap_held_while_waiting<AgentEvent>(kMaxFrameBody | kBinaryFrameBit,
                                                  [](UnixSocket& s) { return read_agent_frame(s); }),
              kMiB);
}

TEST(FrameMemory, HelloFramesHaveTheirOwnLimit) {
    for (auto role : {SocketRole::Agent, SocketRole::Ui}) {
        asio::io_context io;
        test::SocketPair pair(io);
        // Refused on the length word alone: no body follows it.
        asio::write(pair.a, asio::buffer(test::be32(kMaxHandshakeFrameBody + 1)));
        auto accepted = test::run(io, accept_handshake(pair.b, role));
        ASSERT_FALSE(accepted);
        EXPECT_EQ(accepted.error().to_string(), "frame too large: 65537");
        EXPECT_FALSE(pair.b.is_open());
    }
    // The connecting side holds the daemon's answer to the same limit.
    asio::io_context io;
    test::SocketPair pair(io);
    asio::write(pair.b, asio::buffer(test::be32(kMaxFrameBody)));
    auto status = test::run(io, connect_handshake(pair.a, ui_hello()));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "read HelloAck: frame too large: 67108864");
}

}  // namespace
}  // namespace ov::host_ipc
