// Known answers: the RFC vectors of the primitives, and a whole session
// schedule computed by an independent implementation (vectors/).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "ov/e2e_crypto/ephemeral_keypair.h"
#include "ov/e2e_crypto/transcript.h"
#include "ov/testing/program_paths.h"
#include "primitives.h"
#include "test_support.h"

namespace ov::e2e_crypto {
namespace {

using test::from_hex;
using test::from_hex32;

TEST(X25519, Rfc7748ScalarMultiplication) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    };
    // Section 5.2; the second u has its top bit set, which must be ignored.
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& c : cases) {
        auto scalar = from_hex32(c.scalar);
        detail::clamp(scalar);
        auto out = detail::x25519(scalar, std::span<const std::uint8_t, 32>(from_hex32(c.u)));
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(*out, from_hex32(c.out)) << c.scalar;
    }
}

TEST(X25519, Rfc7748DiffieHellman) {
    // Section 6.1, through the key pair: its public key, and both sides'
    // shared secret.
    auto alice = EphemeralKeypairTestPeer::from_secret(
        from_hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    auto bob = EphemeralKeypairTestPeer::from_secret(
        from_hex32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(alice.public_key(), from_hex32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(bob.public_key(), from_hex32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));

    auto a = from_hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    detail::clamp(a);
    auto k = detail::x25519(a, bob.public_key());
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, from_hex32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
}

TEST(Hkdf, Rfc5869TestCase1) {
    const auto ikm = from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    const auto salt = from_hex("000102030405060708090a0b0c");
    const auto info = from_hex("f0f1f2f3f4f5f6f7f8f9");
    std::vector<std::uint8_t> okm(42);
    ASSERT_TRUE(detail::hkdf_sha256(salt, ikm, info, okm));
    EXPECT_EQ(okm, from_hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

TEST(Hkdf, EmptySaltAndEmptyInputKey) {
    struct Case {
        const char* name;
        const char* salt;  // "-" for none
        const char* ikm;
        const char* info;
        const char* okm;
    };
    // RFC 5869 test case 3: no salt (HashLen zero bytes), no info. The empty
    // input keys were computed independently, and OpenSSL's command line and
    // Python's hmac module agree:
    //   openssl kdf -keylen 42 -kdfopt digest:SHA256 -kdfopt hexkey: HKDF
    //   openssl kdf -keylen 42 -kdfopt digest:SHA256 -kdfopt hexkey:
    //       -kdfopt hexsalt:000102030405060708090a0b0c -kdfopt hexinfo:f0f1f2f3f4f5f6f7f8f9 HKDF
    const Case cases[] = {
        {"rfc 5869 case 3", "-", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "-",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
        {"empty key, no salt", "-", "-", "-",
         "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe181e59c2ec0fe6e7e7ac26"},
        {"empty key with salt and info", "000102030405060708090a0b0c", "-", "f0f1f2f3f4f5f6f7f8f9",
         "4dd449ba1911c57d79603e7e902452f79601b5e4d7b235ce0e11a7789a17766099725013cd1c97a52d03"},
    };
    for (const auto& c : cases) {
        // Empty vectors: what callers hand over for an absent string, a span
        // without storage behind it.
        const auto salt = from_hex(c.salt);
        const auto ikm = from_hex(c.ikm);
        const auto info = from_hex(c.info);
        std::vector<std::uint8_t> okm(42);
        auto r = detail::hkdf_sha256(salt, ikm, info, okm);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(okm, from_hex(c.okm)) << c.name;
    }
    // An absent salt is the same as HashLen zero bytes.
    const std::vector<std::uint8_t> zeros(32, 0);
    std::vector<std::uint8_t> with_zeros(42);
    ASSERT_TRUE(detail::hkdf_sha256(zeros, from_hex(cases[0].ikm), {}, with_zeros));
    EXPECT_EQ(with_zeros, from_hex(cases[0].okm));
}

TEST(Hkdf, RefusesOutputBeyondTheRfcLimit) {
    std::vector<std::uint8_t> okm(255 * 32 + 1);
    auto r = detail::hkdf_sha256({}, from_hex("00"), {}, okm);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HandshakeError::Kind::HkdfExpand);
    EXPECT_TRUE(r.error().message().starts_with("HKDF expand failed: ")) << r.error().message();
}

std::map<std::string, std::string> load_session_vector() {
    std::ifstream in(ov::testing::beside_this_program(OV_E2E_CRYPTO_VECTORS_DIR "/session_vector.txt"));
    std::map<std::string, std::string> v;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, value;
        fields >> name >> value;
        v[name] = value;
    }
    return v;
}

TEST(SessionSchedule, MatchesIndependentImplementation) {
    auto v = load_session_vector();
    ASSERT_FALSE(v.empty()) << "vectors/session_vector.txt not found";

    auto host = EphemeralKeypairTestPeer::from_secret(from_hex32(v["host_secret"]));
    auto viewer = EphemeralKeypairTestPeer::from_secret(from_hex32(v["viewer_secret"]));
    ASSERT_EQ(host.public_key(), from_hex32(v["host_public"]));
    ASSERT_EQ(viewer.public_key(), from_hex32(v["viewer_public"]));

    EXPECT_EQ(Transcript::for_session(viewer.public_key(), host.public_key()).finalize(),
              from_hex32(v["transcript_hash"]));

    // Both ends build the same transcript (viewer's key first) and finish
    // with each other's public key.
    const auto host_pub = host.public_key();
    const auto viewer_pub = viewer.public_key();
    auto host_keys = std::move(host).finish(viewer_pub, Transcript::for_session(viewer_pub, host_pub));
    auto viewer_keys = std::move(viewer).finish(host_pub, Transcript::for_session(viewer_pub, host_pub));
    ASSERT_TRUE(host_keys) << host_keys.error().message();
    ASSERT_TRUE(viewer_keys) << viewer_keys.error().message();
    for (const SessionKeys* keys : {&*host_keys, &*viewer_keys}) {
        EXPECT_EQ(AeadKeyTestPeer::raw(keys->v2h), from_hex32(v["v2h"]));
        EXPECT_EQ(AeadKeyTestPeer::raw(keys->h2v), from_hex32(v["h2v"]));
    }

    // A stream key from h2v: the host's records are byte for byte the
    // reference records, and the viewer opens them with its own h2v.
    const auto label = from_hex(v["subkey_label"]);
    auto host_stream = host_keys->h2v.derive_subkey(label);
    auto viewer_stream = viewer_keys->h2v.derive_subkey(label);
    ASSERT_TRUE(host_stream && viewer_stream);
    EXPECT_EQ(AeadKeyTestPeer::raw(*host_stream), from_hex32(v["h2v_subkey"]));
    for (int i = 0; i < 3; ++i) {
        const auto plaintext = from_hex(v["plaintext_" + std::to_string(i)]);
        const auto expected = from_hex(v["record_" + std::to_string(i)]);
        auto record = host_stream->seal(plaintext);
        ASSERT_TRUE(record);
        EXPECT_EQ(*record, expected) << "record " << i;
        auto opened = viewer_stream->open(*record);
        ASSERT_TRUE(opened) << "record " << i;
        EXPECT_EQ(*opened, plaintext);
    }
}

}  // namespace
}  // namespace ov::e2e_crypto
