/*
 * Checks the record layer that seals each message with an AEAD key and sends it as one
 * length-prefixed frame, using a socket pair instead of QUIC. Most cases share a fixture with
 * equal keys at both ends, whose counters must advance in step: a record opens only under the
 * counter value it was sealed with. Operations run to completion one at a time, so a record waits
 * in the sockets until the test reads it. Raw frames and direct access to the keys let tests
 * damage records or jump to the end of the counter.
 */
#include "ov/transport/encrypted_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "ov/e2e_crypto/ephemeral_keypair.h"
#include "ov/transport/stream_framing.h"
#include "stream_test_support.h"

namespace ov::e2e_crypto {
// Reaches the counter, as a session 2^64 records long would.
struct AeadKeyTestPeer {
    static void set_counter(AeadKey& key, std::uint64_t counter) { key.counter_ = counter; }
};
}  // namespace ov::e2e_crypto

namespace ov::transport {
namespace {

using e2e_crypto::AeadKey;
using stream_test::bytes;
using stream_test::frame_bytes;
using stream_test::run;
using stream_test::SocketPair;

constexpr const char* kOpenContext = "AEAD open (tampering, wrong key, or out-of-order frame): ";

// Equal seeds give equal keys, each with its own counter from 0, so two calls provide both ends of
// a stream.
AeadKey key(std::uint8_t seed = 1) {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(seed);
    return std::move(*AeadKey::from_raw(raw));
}

// One sealed stream: our sending half and the peer's receiving half over a
// socket pair, each side with its own copy of the key.
struct SealedStream {
    // Declaration order matters: members are initialised from top to bottom, the peer takes its
    // socket out of the pair, and the sender and receiver need streams and keys that already
    // exist.
    SocketPair pair;
    SocketStream peer{std::move(pair.raw)};
    AeadKey send_key = key();
    AeadKey recv_key = key();
    EncryptedSender sender{pair.stream->send(), send_key};
    EncryptedReceiver receiver{peer.recv(), recv_key};

    Status send(std::span<const std::uint8_t> p) { return run(pair.io, sender.send(p)); }
    Result<std::vector<std::uint8_t>> recv(std::size_t max = EncryptedReceiver::kMaxJsonPlaintext) {
        return run(pair.io, receiver.recv(max));
    }
    // A frame with any payload, written past the sealing layer.
    void send_raw_frame(const std::vector<std::uint8_t>& payload) {
        // A fatal assertion leaves just this helper; the calling test carries on.
        ASSERT_TRUE(run(pair.io, send_framed(pair.stream->send(), payload)));
    }
};

TEST(EncryptedStream, RecordsTravelAsTagThenCiphertextFrames) {
    SealedStream s;
    // An empty plaintext still produces a record, consisting of the tag alone.
    ASSERT_TRUE(s.send({}));
    ASSERT_TRUE(s.send(bytes("hello")));

    // On the wire: frame lengths 16 and 21, payloads that open with the key.
    auto empty = run(s.pair.io, recv_framed(s.peer.recv(), 1024));
    auto hello = run(s.pair.io, recv_framed(s.peer.recv(), 1024));
    ASSERT_TRUE(empty && hello);
    EXPECT_EQ(empty->size(), 16u);
    // 16 bytes of tag and 5 of ciphertext.
    EXPECT_EQ(hello->size(), 21u);
    // The records must be opened in the order they were sealed, the empty one under counter 0 and
    // "hello" under 1.
    EXPECT_TRUE(s.recv_key.open(*empty)->empty());
    EXPECT_EQ(*s.recv_key.open(*hello), bytes("hello"));
}

TEST(EncryptedStream, OneSenderSealsFramesOfChangingSizes) {
    // The sender reuses its buffer: a short frame after a long one must carry
    // nothing of the long one, and a longer one after it must not be cut.
    SealedStream s;
    const std::size_t sizes[] = {3, 70000, 5, 0, 70001, 9};
    for (std::size_t size : sizes) {
        std::vector<std::uint8_t> p(size);
        // The pattern starts at a value that depends on the size, so leftovers show up: the frame
        // of 5 starts with 5, the frame of 70000 before it with 112.
        for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i + size);
        ASSERT_TRUE(s.send(p)) << size;
        auto got = s.recv(70001);
        ASSERT_TRUE(got) << size << ": " << got.error().to_string();
        EXPECT_EQ(*got, p) << size;
    }
}

// The caller's limit is for plaintext, while the framing layer compares sealed sizes, so 16 bytes
// are added: 65536 allows a frame of 65552.
TEST(EncryptedStream, MaximumLimitsThePlaintext) {
    SealedStream s;
    ASSERT_TRUE(s.send(std::vector<std::uint8_t>(65536, 7)));  // frame of 65,552
    auto at_max = s.recv(65536);
    ASSERT_TRUE(at_max) << at_max.error().to_string();
    EXPECT_EQ(at_max->size(), 65536u);

    ASSERT_TRUE(s.send(std::vector<std::uint8_t>(65537, 7)));  // frame of 65,553
    auto over = s.recv(65536);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "frame exceeds max_len: 65553 > 65552");
    // The oversized frame was refused by its length before any decryption, so the count covers
    // just the first record.
    EXPECT_EQ(s.recv_key.counter(), 1u);
}

// Adding the 16-byte tag to this limit would wrap round to 12, and the 21-byte frame of "small"
// would then be refused.
TEST(EncryptedStream, MaximumNearTheTopDoesNotWrap) {
    SealedStream s;
    ASSERT_TRUE(s.send(bytes("small")));
    auto r = s.recv(std::numeric_limits<std::size_t>::max() - 3);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, bytes("small"));
}

TEST(EncryptedStream, RejectedRecordsBreakTheStreamForGood) {
    struct Case {
        const char* name;
        void (*alter)(std::vector<std::uint8_t>&);
        const char* error;
    };
    // The tag comes first, so byte 3 lies in it and the last byte lies in the ciphertext. Ten
    // bytes cannot even hold the tag.
    const Case cases[] = {
        {"tag bit", [](auto& r) { r[3] ^= 0x10; }, "AEAD open failed (tampering, wrong key, or out-of-order frame)"},
        {"ciphertext bit", [](auto& r) { r.back() ^= 0x01; },
         "AEAD open failed (tampering, wrong key, or out-of-order frame)"},
        {"10-byte frame", [](auto& r) { r.resize(10); }, "ciphertext shorter than AEAD tag length"},
    };
    for (const auto& c : cases) {
        SealedStream s;
        // Sealing directly with the sender's key uses up counter 0, as a normal send would, so the
        // following send uses 1.
        auto record = *s.send_key.seal(bytes("genuine zero"));
        c.alter(record);
        s.send_raw_frame(record);
        ASSERT_TRUE(s.send(bytes("genuine one")));

        auto bad = s.recv();
        ASSERT_FALSE(bad) << c.name;
        EXPECT_EQ(bad.error().to_string(), std::string(kOpenContext) + c.error) << c.name;
        // A failed open must not advance the counter.
        EXPECT_EQ(s.recv_key.counter(), 0u) << c.name;
        // The next genuine record was sealed under counter 1; the receiver
        // still stands at 0.
        auto next = s.recv();
        ASSERT_FALSE(next) << c.name;
        EXPECT_EQ(next.error().to_string(), std::string(kOpenContext) + std::string(e2e_crypto::message(e2e_crypto::AeadError::Open)));
    }
}

TEST(EncryptedStream, WrongKeyIsRefused) {
    SealedStream s;
    // The receiver works on this key object and not on a copy, so replacing it after construction
    // takes effect.
    s.recv_key = key(2);
    ASSERT_TRUE(s.send(bytes("for someone else")));
    auto r = s.recv();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string(kOpenContext) + std::string(e2e_crypto::message(e2e_crypto::AeadError::Open)));
}

// One value remains usable: "last" is sealed under 2^64 - 2 and moves both counters to 2^64 - 1,
// which is refused for sealing because stepping past it would wrap to 0 and repeat nonces.
TEST(EncryptedStream, ExhaustedCounters) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    SealedStream s;
    e2e_crypto::AeadKeyTestPeer::set_counter(s.send_key, kMax - 1);
    e2e_crypto::AeadKeyTestPeer::set_counter(s.recv_key, kMax - 1);
    ASSERT_TRUE(s.send(bytes("last")));
    auto refused = s.send(bytes("one more"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "AEAD seal: nonce counter exhausted (2^64 frames in one session); rekey required");
    EXPECT_EQ(s.send_key.counter(), kMax);

    EXPECT_EQ(*s.recv(), bytes("last"));
    // Nothing was written for the refused record; a record from elsewhere
    // meets an exhausted receiver, and fails its tag before anything else.
    s.send_raw_frame(std::vector<std::uint8_t>(32));
    auto r = s.recv();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string(kOpenContext) + std::string(e2e_crypto::message(e2e_crypto::AeadError::Open)));
    EXPECT_EQ(s.recv_key.counter(), kMax);
}

// The counter moves when the record is sealed, before the write. Giving the value back after a
// failed write could put two different records under one nonce.
TEST(EncryptedStream, FailedWriteStillUsesTheCounterValue) {
    SealedStream s;
    s.peer.socket().close();
    auto r = s.send(bytes("lost"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Broken pipe");
    EXPECT_EQ(s.send_key.counter(), 1u);
}

// Senders and receivers are temporaries here, so the count has to live in the key: the second
// sender on a_send continues with counter 1.
TEST(EncryptedStream, KeysCountPerStreamAndMoveWithTheirCounter) {
    SocketPair one, two;
    SocketStream one_peer(std::move(one.raw)), two_peer(std::move(two.raw));
    AeadKey a_send = key(1), a_recv = key(1), b_send = key(2), b_recv = key(2);

    ASSERT_TRUE(run(one.io, EncryptedSender(one.stream->send(), a_send).send(bytes("a0"))));
    ASSERT_TRUE(run(one.io, EncryptedSender(one.stream->send(), a_send).send(bytes("a1"))));
    ASSERT_TRUE(run(two.io, EncryptedSender(two.stream->send(), b_send).send(bytes("b0"))));
    // Reads just the first of the two records on stream one; "a1" stays queued, which is why
    // a_recv stands at 1 below.
    EXPECT_EQ(*run(one.io, EncryptedReceiver(one_peer.recv(), a_recv).recv(64)), bytes("a0"));
    EXPECT_EQ(*run(two.io, EncryptedReceiver(two_peer.recv(), b_recv).recv(64)), bytes("b0"));
    EXPECT_EQ(a_send.counter(), 2u);
    EXPECT_EQ(b_send.counter(), 1u);
    EXPECT_EQ(a_recv.counter(), 1u);
    EXPECT_EQ(b_recv.counter(), 1u);

    // Key a moves to stream two (as media does when the direct path takes
    // over) and carries on from counter 2.
    EXPECT_EQ(*run(one.io, EncryptedReceiver(one_peer.recv(), a_recv).recv(64)), bytes("a1"));
    // Both ends have handled a0 and a1 by now, so both moved keys stand at 2. A reset on either
    // side would make a2 fail to open.
    AeadKey moved_send = std::move(a_send), moved_recv = std::move(a_recv);
    ASSERT_TRUE(run(two.io, EncryptedSender(two.stream->send(), moved_send).send(bytes("a2"))));
    EXPECT_EQ(*run(two.io, EncryptedReceiver(two_peer.recv(), moved_recv).recv(64)), bytes("a2"));
    EXPECT_EQ(moved_recv.counter(), 3u);
}

TEST(EncryptedStream, JsonMessages) {
    SealedStream s;
    const stream_test::Ping ping{3, "quote \" and \u00e9"};
    ASSERT_TRUE(run(s.pair.io, s.sender.send_json(ping)));
    auto same = run(s.pair.io, s.receiver.recv_json_with_max<stream_test::Ping>(64));
    ASSERT_TRUE(same) << same.error().to_string();
    EXPECT_EQ(*same, ping);

    // Whitespace after the JSON value, including a newline, is accepted; other characters are not.
    ASSERT_TRUE(s.send(bytes(R"({"seq":1,"note":""}  )" "\n")));
    EXPECT_TRUE(run(s.pair.io, s.receiver.recv_json<stream_test::Ping>()));

    ASSERT_TRUE(s.send(bytes(R"({"seq":1,"note":""}x)")));
    auto trailing = run(s.pair.io, s.receiver.recv_json<stream_test::Ping>());
    ASSERT_FALSE(trailing);
    // The object itself takes 19 characters, so the stray x is column 20.
    EXPECT_EQ(trailing.error().to_string(),
              "deserialize JSON from decrypted frame: trailing characters at line 1 column 20");

    // The limit applies to the plaintext.
    ASSERT_TRUE(run(s.pair.io, s.sender.send_json(ping)));
    // A limit of 8 allows a frame of 24 bytes, which the sealed ping exceeds.
    auto too_big = run(s.pair.io, s.receiver.recv_json_with_max<stream_test::Ping>(8));
    ASSERT_FALSE(too_big);
    EXPECT_TRUE(too_big.error().to_string().starts_with("frame exceeds max_len: ")) << too_big.error().to_string();
}

TEST(EncryptedStream, HostAndViewerWithSessionKeys) {
    auto host = e2e_crypto::EphemeralKeypair::generate();
    auto viewer = e2e_crypto::EphemeralKeypair::generate();
    ASSERT_TRUE(host && viewer);
    // The public keys are taken first because finish consumes the keypairs. Each side combines its
    // own pair with the other's public key, and both must build the transcript in the same order,
    // viewer before host, to arrive at matching keys.
    const auto hp = host->public_key(), vp = viewer->public_key();
    auto hk = std::move(*host).finish(vp, e2e_crypto::Transcript::for_session(vp, hp));
    auto vk = std::move(*viewer).finish(hp, e2e_crypto::Transcript::for_session(vp, hp));
    ASSERT_TRUE(hk && vk);

    SocketPair s;
    SocketStream viewer_end(std::move(s.raw));
    // Session frames go out under h2v, input comes back under v2h.
    ASSERT_TRUE(run(s.io, EncryptedSender(s.stream->send(), hk->h2v).send(bytes("frame"))));
    // Each direction has its own key and therefore its own counter, so traffic one way does not
    // disturb the count of the other.
    ASSERT_TRUE(run(s.io, EncryptedSender(viewer_end.send(), vk->v2h).send(bytes("input"))));
    EXPECT_EQ(*run(s.io, EncryptedReceiver(viewer_end.recv(), vk->h2v).recv(64)), bytes("frame"));
    EXPECT_EQ(*run(s.io, EncryptedReceiver(s.stream->recv(), hk->v2h).recv(64)), bytes("input"));
}

}  // namespace
}  // namespace ov::transport
