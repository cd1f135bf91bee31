#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine_test_support.h"
#include "ov/e2e_crypto/ephemeral_keypair.h"
#include "ov/host_engine/password.h"
#include "ov/host_engine/session_subkeys.h"

namespace ov::host_engine {
namespace {

using e2e_crypto::AeadKey;
using e2e_crypto::EphemeralKeypair;

EphemeralKeypair pair() { return std::move(*EphemeralKeypair::generate()); }

bool opens(AeadKey& sealer, AeadKey& opener) {
    const std::vector<std::uint8_t> msg{1, 2, 3};
    auto record = sealer.seal(msg);
    if (!record) return false;
    auto plain = opener.open(*record);
    return plain && *plain == msg;
}

TEST(SessionSubkeys, TheViewerDerivesTheSameSevenKeys) {
    auto host = pair();
    auto viewer = pair();
    const auto host_public = host.public_key();
    const auto viewer_public = viewer.public_key();
    auto keys = derive_session_subkeys(std::move(host), viewer_public, host_public);
    ASSERT_TRUE(keys) << keys.error().to_string();
    auto v = test::viewer_keys(std::move(viewer), host_public);

    AeadKey* host_h2v[] = {&keys->primary_h2v, &keys->fileop_h2v, &keys->audio_h2v, &keys->audio_direct_h2v};
    AeadKey* host_v2h[] = {&keys->primary_v2h, &keys->fileop_v2h, &keys->audio_v2h};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(host_h2v[i]->counter(), 0u);
        EXPECT_TRUE(opens(*host_h2v[i], v.h2v[i])) << "h2v " << i;
    }
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(opens(v.v2h[i], *host_v2h[i])) << "v2h " << i;
}

TEST(SessionSubkeys, EveryKeyDiffersAndDependsOnBothPublicKeys) {
    auto host = pair();
    auto viewer = pair();
    const auto host_public = host.public_key();
    const auto viewer_public = viewer.public_key();
    auto keys = *derive_session_subkeys(std::move(host), viewer_public, host_public);
    // Same label, different parents: the primary keys of the two directions differ.
    EXPECT_FALSE(opens(keys.primary_h2v, keys.primary_v2h));
    EXPECT_FALSE(opens(keys.audio_h2v, keys.audio_direct_h2v));

    // The order of the public keys in the transcript matters: with them
    // swapped the viewer ends up with other keys.
    auto host2 = pair();
    auto viewer2 = pair();
    const auto h2 = host2.public_key();
    const auto v2 = viewer2.public_key();
    auto swapped = *derive_session_subkeys(std::move(host2), v2, /*host_public=*/v2);
    auto v = test::viewer_keys(std::move(viewer2), h2);
    EXPECT_FALSE(opens(swapped.primary_h2v, v.h2v[0]));

    // Another session with the same viewer key gives unrelated keys.
    auto host3 = pair();
    const auto h3 = host3.public_key();
    auto other = *derive_session_subkeys(std::move(host3), viewer_public, h3);
    EXPECT_FALSE(opens(other.primary_h2v, keys.primary_h2v));
}

TEST(SessionSubkeys, ALowOrderViewerKeyDerivesNothing) {
    auto host = pair();
    const auto host_public = host.public_key();
    const std::array<std::uint8_t, 32> zero{};
    auto keys = derive_session_subkeys(std::move(host), zero, host_public);
    ASSERT_FALSE(keys);
    EXPECT_TRUE(keys.error().to_string().starts_with("E2E handshake finish: ")) << keys.error().to_string();
}

TEST(Password, LengthAlphabetAndIndependence) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto p = generate_password();
        ASSERT_EQ(p.size(), 8u);
        EXPECT_EQ(p.find_first_not_of(kPasswordAlphabet), std::string::npos) << p;
        EXPECT_EQ(p.find_first_of("ilo01"), std::string::npos) << p;
        seen.insert(p);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(kPasswordAlphabet.size(), 31u);
}

TEST(Password, IndexMappingAndTheCarryStep) {
    struct Case {
        std::uint32_t c;
        std::uint32_t d;  // the extra draw, if one is taken
        std::uint32_t index;
        bool draws;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, false},
        {0xFFFFFFFFu, 0, 30, false},
        {0x80000000u, 0, 15, false},
        // c * 31 = 0xFFFFFFFC: the low half lies within 30 of the top, so one
        // more draw decides; a large d carries into the index, a small one not.
        {0x8421084u, 0xFFFFFFFFu, 1, true},
        {0x8421084u, 0, 0, true},
    };
    for (const auto& c : cases) {
        int draws = 0;
        const auto index = password_index(c.c, [&] {
            ++draws;
            return c.d;
        });
        EXPECT_EQ(index, c.index) << c.c;
        EXPECT_EQ(draws, c.draws ? 1 : 0) << c.c;
    }
    // Uniform enough: over many draws every index turns up near 1/31 of the time.
    std::array<int, 31> counts{};
    for (int i = 0; i < 31000 / 8; ++i)
        for (char ch : generate_password()) ++counts[kPasswordAlphabet.find(ch)];
    for (int n : counts) {
        EXPECT_GT(n, 700);
        EXPECT_LT(n, 1300);
    }
}

}  // namespace
}  // namespace ov::host_engine
