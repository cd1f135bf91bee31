/*
 * Exercises AeadKey mostly through pairs of keys built from the same hex string: one seals, the
 * other opens, and a record opens when both counters agree. The tests cover the record layout (tag
 * first, then ciphertext), sealing from one or two buffers, refused records, the search past lost
 * records, the end of the counter range, subkeys and the erasing of key bytes. AeadKeyTestPeer
 * sets the counter and reads the raw key, so exhaustion can be reached without 2^64 seals.
 */
#include "ov/e2e_crypto/aead_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>

#include "test_support.h"

namespace ov::e2e_crypto {
namespace {

using test::bytes;
using test::key_from;

constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Differs from kKeyHex in the first byte alone, f0 instead of 00.
constexpr const char* kOtherKeyHex = "f00102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// An empty message still yields a 16-byte record that authenticates, and it uses up one counter
// value on both sides like any other.
TEST(AeadKey, EmptyPlaintextIsTagOnly) {
    auto sender = key_from(kKeyHex);
    auto receiver = key_from(kKeyHex);
    auto record = sender.seal({});
    ASSERT_TRUE(record);
    EXPECT_EQ(record->size(), AeadKey::kTagSize);
    auto opened = receiver.open(*record);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
    EXPECT_EQ(sender.counter(), 1u);
    EXPECT_EQ(receiver.counter(), 1u);
}

TEST(AeadKey, SealIntoOverwritesAnUninitialisedBuffer) {
    // All three keys go through the loop in step. GCM gives the same record for the same key,
    // nonce and plaintext, so the two sealing paths can be compared byte for byte as long as their
    // counters match.
    auto by_vector = key_from(kKeyHex);
    auto by_buffer = key_from(kKeyHex);
    auto receiver = key_from(kKeyHex);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{65537}}) {
        std::vector<std::uint8_t> plaintext(size);
        for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
        // Garbage where the record goes: every byte must be written.
        std::vector<std::uint8_t> out(AeadKey::sealed_size(size), 0xcd);
        ASSERT_TRUE(by_buffer.seal_into(plaintext, out)) << size;
        auto expected = by_vector.seal(plaintext);
        ASSERT_TRUE(expected);
        EXPECT_EQ(out, *expected) << size;
        auto opened = receiver.open(out);
        ASSERT_TRUE(opened) << size;
        EXPECT_EQ(*opened, plaintext) << size;
    }
    // A buffer of the wrong size is refused and uses no counter value.
    const auto before = by_buffer.counter();
    // Three bytes of plaintext need 16 + 3 = 19. The buffers have 18 and 20, which shows that the
    // size must match exactly and that a larger buffer is refused too.
    std::vector<std::uint8_t> short_out(AeadKey::kTagSize + 2);
    std::vector<std::uint8_t> long_out(AeadKey::kTagSize + 4);
    EXPECT_EQ(by_buffer.seal_into(bytes("abc"), short_out).error(), AeadError::Seal);
    EXPECT_EQ(by_buffer.seal_into(bytes("abc"), long_out).error(), AeadError::Seal);
    EXPECT_EQ(by_buffer.counter(), before);
}

// A record sealed from two pieces is the record of the pieces joined, for
// every kind of split: at a block boundary or inside one, with either piece
// empty, and with a piece larger than a cipher block run.
TEST(AeadKey, SealingTwoPiecesGivesTheRecordOfThemJoined) {
    auto by_pieces = key_from(kKeyHex);
    auto joined = key_from(kKeyHex);
    auto receiver = key_from(kKeyHex);
    struct Split {
        std::size_t head, body;
    };
    // The cipher block is 16 bytes. Split 5+11 fills one block from two unaligned pieces, 17+65537
    // starts the body one byte into the second block, and 16+1 puts the seam right on a boundary.
    for (const Split split : {Split{0, 0}, Split{16, 0}, Split{0, 33}, Split{16, 1}, Split{16, 4096}, Split{5, 11},
                              Split{17, 65537}, Split{3, 2}}) {
        std::vector<std::uint8_t> plaintext(split.head + split.body);
        for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i * 13 + 1);
        const std::span<const std::uint8_t> all(plaintext);
        std::vector<std::uint8_t> out(AeadKey::sealed_size(plaintext.size()), 0xcd);
        ASSERT_TRUE(by_pieces.seal_into(all.first(split.head), all.subspan(split.head), out)) << split.head;
        auto expected = joined.seal(plaintext);
        ASSERT_TRUE(expected);
        EXPECT_EQ(out, *expected) << split.head << "+" << split.body;
        auto opened = receiver.open(out);
        ASSERT_TRUE(opened) << split.head << "+" << split.body;
        EXPECT_EQ(*opened, plaintext);
    }
    // The size is checked against both pieces together.
    const auto before = by_pieces.counter();
    // Room for 16 + 3 = 19 bytes, while the two pieces of two bytes need 20.
    std::vector<std::uint8_t> out(AeadKey::sealed_size(3));
    EXPECT_EQ(by_pieces.seal_into(bytes("ab"), bytes("cd"), out).error(), AeadError::Seal);
    EXPECT_EQ(by_pieces.counter(), before);
}

// Pins the exact wording, so a changed text has to be changed here as well. The last case also
// shows that the detail is appended after the fixed part.
TEST(AeadKey, ErrorTexts) {
    EXPECT_EQ(message(AeadError::Seal), "AEAD seal failed");
    EXPECT_EQ(message(AeadError::Open), "AEAD open failed (tampering, wrong key, or out-of-order frame)");
    EXPECT_EQ(message(AeadError::NonceExhausted),
              "nonce counter exhausted (2^64 frames in one session); rekey required");
    EXPECT_EQ(message(AeadError::TooShort), "ciphertext shorter than AEAD tag length");
    EXPECT_EQ(HandshakeError::aead_key_construction().message(), "AEAD key construction failed");
    EXPECT_EQ(HandshakeError::hkdf_expand("x").message(), "HKDF expand failed: x");
}

TEST(AeadKey, RejectedRecordsLeaveTheCounter) {
    auto sender = key_from(kKeyHex);
    // Sealed at counter 0, which is where the receiver stays through all the refused cases.
    const auto genuine = *sender.seal(bytes("a record of some length"));

    struct Case {
        const char* name;
        std::vector<std::uint8_t> record;
        AeadError error;
    };
    // Works on a copy, so one case's damage does not carry over into the next or into the final
    // open.
    auto altered = [&](auto change) {
        auto r = genuine;
        change(r);
        return r;
    };
    // A record under 16 bytes cannot hold a tag, so 15 bytes stop at the length check while 16 get
    // as far as authentication. Byte 0 lies in the tag; byte 20 is ciphertext, which starts at 16.
    // Cutting or adding a byte fails because the tag covers the ciphertext and its length.
    const Case cases[] = {
        {"empty", {}, AeadError::TooShort},
        {"15 bytes", std::vector<std::uint8_t>(15), AeadError::TooShort},
        {"16 bytes, wrong tag", std::vector<std::uint8_t>(16), AeadError::Open},
        {"tag bit", altered([](auto& r) { r[0] ^= 0x01; }), AeadError::Open},
        {"ciphertext bit", altered([](auto& r) { r[20] ^= 0x80; }), AeadError::Open},
        {"truncated", altered([](auto& r) { r.pop_back(); }), AeadError::Open},
        {"extended", altered([](auto& r) { r.push_back(0); }), AeadError::Open},
    };
    auto receiver = key_from(kKeyHex);
    for (const auto& c : cases) {
        auto opened = receiver.open(c.record);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error(), c.error) << c.name;
        EXPECT_EQ(receiver.counter(), 0u) << c.name;
    }
    // The counter matches the record here, so the key is the one thing that can make this open
    // fail.
    auto wrong_key = key_from(kOtherKeyHex);
    auto opened = wrong_key.open(genuine);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), AeadError::Open);
    EXPECT_EQ(wrong_key.counter(), 0u);

    // Nothing above moved the counter, so the genuine record still opens.
    auto plain = receiver.open(genuine);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, bytes("a record of some length"));
}

TEST(AeadKey, RecordsOpenOnlyInSealingOrder) {
    auto sender = key_from(kKeyHex);
    auto receiver = key_from(kKeyHex);
    std::vector<std::vector<std::uint8_t>> records;
    for (auto text : {"zero", "one", "two"}) records.push_back(*sender.seal(bytes(text)));

    ASSERT_TRUE(receiver.open(records[0]));
    // The receiver is at counter 1 and this record was sealed at 2, so the nonces differ and the
    // tag does not verify. The record itself is intact.
    auto skipped = receiver.open(records[2]);
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error(), AeadError::Open);
    EXPECT_EQ(receiver.counter(), 1u);
    // A replay fails the same way: record 0 needs nonce 0, and the counter has moved on to 1. As
    // neither failure moved it, record 1 still opens below.
    auto replayed = receiver.open(records[0]);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(receiver.counter(), 1u);
    EXPECT_EQ(*receiver.open(records[1]), bytes("one"));
}

TEST(AeadKey, OpenSkippingFindsTheCounterAfterLostRecords) {
    auto sender = key_from(kKeyHex);
    auto receiver = key_from(kKeyHex);
    std::vector<std::vector<std::uint8_t>> records;
    for (auto text : {"zero", "one", "two", "three", "four"}) records.push_back(*sender.seal(bytes(text)));

    ASSERT_TRUE(receiver.open(records[0]));
    // Records 1 and 2 were lost: a window of 1 does not reach record 3, and
    // the failed search leaves the counter where it was.
    auto too_far = receiver.open_skipping(records[3], 1);
    ASSERT_FALSE(too_far);
    EXPECT_EQ(too_far.error(), AeadError::Open);
    EXPECT_EQ(receiver.counter(), 1u);

    // The search starts at 1 and tries counters 1, 2 and 3. The third one fits, so `skipped` is 2,
    // and the successful open leaves the counter at 4, one past the record found.
    auto found = receiver.open_skipping(records[3], 2);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->plaintext, bytes("three"));
    EXPECT_EQ(found->skipped, 2u);
    EXPECT_EQ(receiver.counter(), 4u);
    // Nothing lost: skipped is 0, as a plain open would do.
    auto next = receiver.open_skipping(records[4], 8);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->skipped, 0u);
    // A record of another key opens nowhere in the window.
    auto foreign = key_from(kOtherKeyHex);
    auto stray = *foreign.seal(bytes("x"));
    // A window of 8 means nine tries, counters 5 to 13. The counter is put back to 5 after the
    // last of them.
    EXPECT_FALSE(receiver.open_skipping(stray, 8));
    EXPECT_EQ(receiver.counter(), 5u);
    // The length is checked before the search begins, since no counter value could make such a
    // record open.
    EXPECT_EQ(receiver.open_skipping(std::vector<std::uint8_t>(5), 8).error(), AeadError::TooShort);
}

TEST(AeadKey, CounterExhaustion) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    auto sender = key_from(kKeyHex);
    auto receiver = key_from(kKeyHex);
    // The highest value that still serves as a nonce. Sealing there moves the counter to kMax,
    // where the next seal is refused.
    AeadKeyTestPeer::set_counter(sender, kMax - 1);
    AeadKeyTestPeer::set_counter(receiver, kMax - 1);

    auto last = sender.seal(bytes("last"));
    ASSERT_TRUE(last);
    EXPECT_EQ(sender.counter(), kMax);
    auto refused = sender.seal(bytes("one too many"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AeadError::NonceExhausted);
    EXPECT_EQ(sender.counter(), kMax);

    EXPECT_EQ(*receiver.open(*last), bytes("last"));
    // The record of the previous counter no longer authenticates: a replay
    // at the last counter is an open failure, not exhaustion.
    auto replayed = receiver.open(*last);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error(), AeadError::Open);
    EXPECT_EQ(receiver.counter(), kMax);
}

// A record sealed with the nonce of the last counter value, which `seal`
// itself never uses.
std::vector<std::uint8_t> seal_at_last_counter(std::string_view key_hex, std::span<const std::uint8_t> plaintext) {
    const auto raw = test::from_hex32(key_hex);
    // The layout that `AeadKey::nonce` builds: four zero bytes, then the counter in big-endian,
    // where 2^64 - 1 is eight ff bytes.
    std::array<std::uint8_t, AeadKey::kNonceSize> iv{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::vector<std::uint8_t> record(AeadKey::kTagSize + plaintext.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, raw.data(), iv.data()) == 1 &&
                    EVP_EncryptUpdate(ctx, record.data() + AeadKey::kTagSize, &len, plaintext.data(),
                                      static_cast<int>(plaintext.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, record.data() + AeadKey::kTagSize + len, &len) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, AeadKey::kTagSize, record.data()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The ASSERT macros need a function that returns void, so a failure here is thrown and gtest
    // reports it as a failed test. The context has been freed by then in either case.
    if (!ok) throw std::runtime_error("reference seal failed");
    return record;
}

TEST(AeadKey, OpenAtTheLastCounterChecksTheTagFirst) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const auto genuine = seal_at_last_counter(kKeyHex, bytes("beyond the last"));
    auto tampered = genuine;
    // Flips a bit in the last ciphertext byte and leaves the tag as it was.
    tampered.back() ^= 0x01;

    auto receiver = key_from(kKeyHex);
    AeadKeyTestPeer::set_counter(receiver, kMax);
    auto refused = receiver.open(tampered);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AeadError::Open);
    EXPECT_EQ(receiver.counter(), kMax);
    // The length check precedes the others, so a short record is reported as such even on an
    // exhausted key.
    auto short_record = receiver.open(std::vector<std::uint8_t>(15));
    ASSERT_FALSE(short_record);
    EXPECT_EQ(short_record.error(), AeadError::TooShort);

    // Only a record that authenticates reaches the exhaustion check.
    auto exhausted = receiver.open(genuine);
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error(), AeadError::NonceExhausted);
    EXPECT_EQ(receiver.counter(), kMax);
}

TEST(AeadKey, DeriveSubkey) {
    auto parent = key_from(kKeyHex);
    // Two seals bring the parent to counter 2. The checks below then show that a subkey starts at
    // 0 rather than inheriting this value, and that deriving does not move the parent.
    ASSERT_TRUE(parent.seal({}));
    ASSERT_TRUE(parent.seal({}));

    auto a1 = parent.derive_subkey(bytes("audio"));
    auto a2 = parent.derive_subkey(bytes("audio"));
    auto f = parent.derive_subkey(bytes("file-ops"));
    ASSERT_TRUE(a1 && a2 && f);
    // Derivation depends on the raw key and the label, so equal labels give equal keys and
    // different labels give different ones.
    EXPECT_EQ(AeadKeyTestPeer::raw(*a1), AeadKeyTestPeer::raw(*a2));
    EXPECT_NE(AeadKeyTestPeer::raw(*a1), AeadKeyTestPeer::raw(*f));
    EXPECT_NE(AeadKeyTestPeer::raw(*a1), AeadKeyTestPeer::raw(parent));
    EXPECT_EQ(a1->counter(), 0u);
    EXPECT_EQ(parent.counter(), 2u);
    // The subkey works: a record of one copy opens with the other.
    EXPECT_EQ(*a2->open(*a1->seal(bytes("pcm"))), bytes("pcm"));
}

TEST(AeadKey, DropAndMoveWipeTheKeyBytes) {
    const auto raw = test::from_hex32(kKeyHex);
    // Raw storage with placement new and explicit destructor calls keeps the memory in the test's
    // hands, so its bytes can be inspected after the object in it is gone.
    alignas(AeadKey) unsigned char first[sizeof(AeadKey)];
    alignas(AeadKey) unsigned char second[sizeof(AeadKey)];
    auto* key = new (first) AeadKey(key_from(kKeyHex));
    // Shows that the search finds the key while it is there; without this the EXPECT_FALSE checks
    // could pass for the wrong reason.
    ASSERT_TRUE(test::storage_holds<AeadKey>(first, raw));

    // The first storage is examined before its destructor runs, so it is the move itself that must
    // have erased the bytes.
    auto* moved = new (second) AeadKey(std::move(*key));
    EXPECT_FALSE(test::storage_holds<AeadKey>(first, raw));
    ASSERT_TRUE(test::storage_holds<AeadKey>(second, raw));
    // A moved-from key still has to be destroyed. Its context pointer is null by then, so the
    // context is freed once, by the key that took it over.
    key->~AeadKey();
    moved->~AeadKey();
    EXPECT_FALSE(test::storage_holds<AeadKey>(second, raw));
}

}  // namespace
}  // namespace ov::e2e_crypto
