// The file-operation stub over a memory stream: the hello first, an error
// answer for every request in order, everything else read and dropped, and
// the end at the first message that does not read.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "ov/host_core/fileop_stub.h"
#include "ov/proto/json.h"
#include "ov/transport/encrypted_stream.h"
#include "ov/transport/memory_stream.h"

namespace ov::host_core {
namespace {

// The same fill byte gives the same key, so each side can build its own copy instead of sharing
// one.
e2e_crypto::AeadKey key(std::uint8_t fill) {
    std::array<std::uint8_t, 32> raw;
    raw.fill(fill);
    return std::move(*e2e_crypto::AeadKey::from_raw(raw));
}

// Answers are compared as whole strings, so the order of the fields counts as well as their
// values.
std::string answer(std::uint64_t id) {
    return R"({"kind":"Response","resp":{"request_id":)" + std::to_string(id) +
           R"(,"result":{"kind":"Error","code":"Other","message":")" + std::string(kFileOpsUnsupported) + R"("}}})";
}

// The stub is given key(1) and key(2) in that order; the viewer opens with the first and seals
// with the second. received keeps the records in order of arrival, and ended the error of a failed
// read.
struct Viewer {
    transport::MemoryStreamEnd end;
    e2e_crypto::AeadKey open = key(1);
    e2e_crypto::AeadKey seal = key(2);
    std::vector<std::string> received{};
    std::optional<std::string> ended{};
};

asio::awaitable<bool> read(Viewer& v) {
    transport::EncryptedReceiver rx(*v.end.recv, v.open);
    auto r = co_await rx.recv(1 << 20);
    if (!r) {
        v.ended = r.error().to_string();
        co_return false;
    }
    v.received.emplace_back(r->begin(), r->end());
    co_return true;
}

// The text is taken by value: it then lives in the coroutine's frame, and the span stays valid
// while the send is suspended.
asio::awaitable<void> send(Viewer& v, std::string text) {
    transport::EncryptedSender tx(*v.end.send, v.seal);
    // Once the stub has ended, writes fail: what it reads no longer matters.
    (void)co_await tx.send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

asio::awaitable<void> viewer_side(Viewer& v) {
    auto hello = co_await read(v);
    // EXPECT and not ASSERT, here and below, because ASSERT leaves with a plain return, which a
    // coroutine may not contain.
    EXPECT_TRUE(hello);
    co_await send(v, R"({"kind":"Request","req":{"request_id":1,"op":{"kind":"GetHomeDir"}}})");
    co_await send(v, R"({"kind":"Hello"})");
    co_await send(v, R"({"kind":"DownloadCredit","transfer_id":3,"bytes":65536})");
    co_await send(v, R"({"kind":"UploadChunk","transfer_id":1,"offset":0,"bytes":"aGk="})");
    co_await send(v, R"({"kind":"ClipboardImage","png":""})");
    // The kind is matched by case: this one gets no answer, yet does not end the stub either.
    co_await send(v, R"({"kind":"request"})");
    co_await send(v, R"({"kind":"Resume","anything":1})");
    // The largest 64-bit id must come back digit for digit, which a detour through a double would
    // not give. The kind stands last here, so the order of keys must not matter.
    co_await send(v, R"({"req":{"request_id":18446744073709551615,"op":{"kind":"GetHomeDir"}},"kind":"Request"})");
    // Of the eight messages sent so far only requests 1 and 18446744073709551615 are answered,
    // hence two reads.
    for (int i = 0; i < 2; ++i) {
        auto ok = co_await read(v);
        EXPECT_TRUE(ok);
    }
    // A known kind whose bytes do not decode ends the stub, so request 9 behind it stays
    // unanswered.
    co_await send(v, R"({"kind":"UploadChunk","transfer_id":1,"offset":0,"bytes":"not base64!"})");
    co_await send(v, R"({"kind":"Request","req":{"request_id":9,"op":{"kind":"GetHomeDir"}}})");
    auto after = co_await read(v);
    EXPECT_FALSE(after) << "no answer after the bad message";
}

TEST(FileOpStub, AnswersRequestsDropsTheRestAndEndsOnABadMessage) {
    asio::io_context io;
    auto duplex = transport::make_memory_duplex(io.get_executor(), 64);
    asio::co_spawn(io,
                   host_core_fileop_stub(std::move(duplex.a.send), std::move(duplex.a.recv), key(1), key(2)),
                   asio::detached);
    Viewer v{std::move(duplex.b)};
    asio::co_spawn(io, viewer_side(v), asio::detached);
    // Both coroutines run on this one thread, so the viewer's fields need no lock.
    io.run();
    ASSERT_EQ(v.received.size(), 3u);
    EXPECT_EQ(v.received[0], R"({"kind":"Hello"})");
    EXPECT_EQ(v.received[1], answer(1));
    EXPECT_EQ(v.received[2], answer(18446744073709551615ull));
    // Pins the length of the message, so that a change to its text is noticed here.
    EXPECT_EQ(kFileOpsUnsupported.size(), 158u);
    EXPECT_TRUE(v.ended);
}

}  // namespace
}  // namespace ov::host_core
