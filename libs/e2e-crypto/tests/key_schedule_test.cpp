/*
 * Checks how two ephemeral key pairs become a pair of directional session keys, and that the
 * secrets behind them do not linger. Both ends hash the same transcript, viewer's public key
 * before host's, and each finishes with the other's public key. Finishing consumes a key pair, so
 * the tests read public keys beforehand and build a new pair for each derivation. Fixed secrets
 * are used where a result must repeat or be searched for in memory, generated ones elsewhere.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "ov/e2e_crypto/ephemeral_keypair.h"
#include "ov/e2e_crypto/labels.h"
#include "ov/e2e_crypto/transcript.h"
#include "test_support.h"

namespace ov::e2e_crypto {
namespace {

using test::bytes;
using test::from_hex32;

struct Sides {
    SessionKeys host;
    SessionKeys viewer;
};

// Runs both ends in one process. The public keys are copied out first because finish() consumes
// its pair, and both transcripts take the viewer's key first; swapping the order on one side would
// leave the ends with different keys.
Sides handshake() {
    auto host = EphemeralKeypair::generate();
    auto viewer = EphemeralKeypair::generate();
    if (!host || !viewer) throw std::runtime_error("generate failed");
    const auto hp = host->public_key();
    const auto vp = viewer->public_key();
    auto hk = std::move(*host).finish(vp, Transcript::for_session(vp, hp));
    auto vk = std::move(*viewer).finish(hp, Transcript::for_session(vp, hp));
    if (!hk || !vk) throw std::runtime_error("finish failed");
    return {std::move(*hk), std::move(*vk)};
}

TEST(KeySchedule, BothDirectionsInteroperate) {
    auto [host, viewer] = handshake();
    EXPECT_EQ(AeadKeyTestPeer::raw(host.v2h), AeadKeyTestPeer::raw(viewer.v2h));
    EXPECT_EQ(AeadKeyTestPeer::raw(host.h2v), AeadKeyTestPeer::raw(viewer.h2v));
    EXPECT_NE(AeadKeyTestPeer::raw(host.h2v), AeadKeyTestPeer::raw(host.v2h));

    // The host seals with h2v and the viewer opens with its h2v; input comes
    // back under v2h. A record under the other direction's key is refused.
    auto frame = host.h2v.seal(bytes("video"));
    ASSERT_TRUE(frame);
    // Wrong direction first: the refusal must leave viewer.v2h able to seal the input record
    // below.
    auto wrong = viewer.v2h.open(*frame);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), AeadError::Open);
    EXPECT_EQ(*viewer.h2v.open(*frame), bytes("video"));
    EXPECT_EQ(*host.v2h.open(*viewer.v2h.seal(bytes("input"))), bytes("input"));
}

TEST(KeySchedule, TranscriptOrderMatters) {
    const auto host_secret = from_hex32("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
    const auto viewer_public = EphemeralKeypair::generate()->public_key();
    // Only the transcript order varies between calls. The host is rebuilt from the fixed secret
    // each time, since finish() uses it up, and viewer_public is drawn once outside.
    auto derive = [&](bool viewer_first) {
        auto host = EphemeralKeypairTestPeer::from_secret(host_secret);
        const auto hp = host.public_key();
        auto t = viewer_first ? Transcript::for_session(viewer_public, hp) : Transcript::for_session(hp, viewer_public);
        auto keys = std::move(host).finish(viewer_public, std::move(t));
        if (!keys) throw std::runtime_error(keys.error().message());
        return AeadKeyTestPeer::raw(keys->h2v);
    };
    // Equal results for equal order show the derivation repeats, so the difference on the next
    // line can come only from the order.
    EXPECT_EQ(derive(true), derive(true));
    EXPECT_NE(derive(true), derive(false));
}

TEST(KeySchedule, TranscriptIsTheDocumentedBytes) {
    const auto vp = from_hex32("38bae1db178e1f321f799235af6faad1966bcbdeffb2eedfc3730be2c25a8b03");
    const auto hp = from_hex32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // Fed piece by piece so that a change to the label, the five bytes after it or the key order
    // inside for_session() changes the hash and fails here.
    Transcript by_hand;
    by_hand.update(kTranscriptLabel);
    by_hand.update(std::vector<std::uint8_t>{0, 0, 0, 0, 4});
    by_hand.update(vp);
    by_hand.update(hp);
    EXPECT_EQ(std::move(by_hand).finalize(), Transcript::for_session(vp, hp).finalize());
}

// X25519 with a low-order point gives an all-zero shared secret whatever the host's own secret is,
// so finish() must return an error instead of keys.
TEST(KeySchedule, LowOrderPeerKeysDeriveNothing) {
    const char* low_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    for (const char* hex : low_order) {
        auto host = EphemeralKeypair::generate();
        ASSERT_TRUE(host);
        const auto peer = from_hex32(hex);
        // std::move is only a cast: public_key() is evaluated as an argument, before finish() runs
        // and consumes the pair.
        auto keys = std::move(*host).finish(peer, Transcript::for_session(peer, host->public_key()));
        ASSERT_FALSE(keys) << hex;
        EXPECT_EQ(keys.error(), HandshakeError::low_order_peer_key()) << hex;
    }
}

TEST(KeySchedule, GenerateDrawsFreshSecrets) {
    auto a = EphemeralKeypair::generate();
    auto b = EphemeralKeypair::generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->public_key(), b->public_key());
}

TEST(KeySchedule, SecretsAreWipedWhenConsumedOrDropped) {
    const auto secret = from_hex32("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");

    // Placement new into a local buffer keeps the bytes readable after the destructor has run.
    alignas(EphemeralKeypair) unsigned char dropped[sizeof(EphemeralKeypair)];
    auto* pair = new (dropped) EphemeralKeypair(EphemeralKeypairTestPeer::from_secret(secret));
    // Finding the secret first proves the search works; without this the later EXPECT_FALSE could
    // pass for nothing.
    ASSERT_TRUE(test::storage_holds<EphemeralKeypair>(dropped, secret));
    pair->~EphemeralKeypair();
    EXPECT_FALSE(test::storage_holds<EphemeralKeypair>(dropped, secret));

    alignas(EphemeralKeypair) unsigned char consumed[sizeof(EphemeralKeypair)];
    pair = new (consumed) EphemeralKeypair(EphemeralKeypairTestPeer::from_secret(secret));
    const auto peer = EphemeralKeypair::generate()->public_key();
    alignas(SessionKeys) unsigned char keys_storage[sizeof(SessionKeys)];
    auto* keys = new (keys_storage) SessionKeys(*std::move(*pair).finish(peer, Transcript::for_session(peer, pair->public_key())));
    // Checked before the destructor, so the wipe seen here is the work of finish() itself.
    EXPECT_FALSE(test::storage_holds<EphemeralKeypair>(consumed, secret));
    pair->~EphemeralKeypair();

    // Copies, not references: they must outlive the keys to be searched for after the destructor.
    const auto v2h = AeadKeyTestPeer::raw(keys->v2h);
    const auto h2v = AeadKeyTestPeer::raw(keys->h2v);
    ASSERT_TRUE(test::storage_holds<SessionKeys>(keys_storage, v2h));
    ASSERT_TRUE(test::storage_holds<SessionKeys>(keys_storage, h2v));
    keys->~SessionKeys();
    EXPECT_FALSE(test::storage_holds<SessionKeys>(keys_storage, v2h));
    EXPECT_FALSE(test::storage_holds<SessionKeys>(keys_storage, h2v));
}

}  // namespace
}  // namespace ov::e2e_crypto
