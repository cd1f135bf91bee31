#include "primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace ov::e2e_crypto::detail {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// HKDF-SHA256 cannot produce more than 255 hash blocks.
constexpr std::size_t kHkdfMaxOutput = 255 * 32;

}  // namespace

std::string take_openssl_error() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown libcrypto error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

void clamp(Bytes32& scalar) {
    scalar[0] &= 0xF8;
    scalar[31] &= 0x3F;
    scalar[31] |= 0x40;
}

std::expected<Bytes32, HandshakeError> x25519(const Bytes32& scalar, std::span<const std::uint8_t, 32> u) {
    PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()));
    if (!own || !peer) return std::unexpected(HandshakeError::key_exchange(take_openssl_error()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0)
        return std::unexpected(HandshakeError::key_exchange(take_openssl_error()));

    Bytes32 shared{};
    std::size_t len = shared.size();
    // libcrypto itself refuses an all-zero result; that refusal is the only
    // way the derivation fails once the context is set up.
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) <= 0 || len != shared.size()) {
        ERR_clear_error();
        wipe(shared);
        return std::unexpected(HandshakeError::low_order_peer_key());
    }
    std::uint8_t any = 0;
    for (auto b : shared) any |= b;
    if (any == 0) return std::unexpected(HandshakeError::low_order_peer_key());
    return shared;
}

std::expected<Bytes32, HandshakeError> x25519_base(const Bytes32& scalar) {
    PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
    Bytes32 pub{};
    std::size_t len = pub.size();
    if (!own || EVP_PKEY_get_raw_public_key(own.get(), pub.data(), &len) <= 0 || len != pub.size())
        return std::unexpected(HandshakeError::key_exchange(take_openssl_error()));
    return pub;
}

std::expected<void, HandshakeError> hkdf_sha256(std::span<const std::uint8_t> salt,
                                                std::span<const std::uint8_t> ikm,
                                                std::span<const std::uint8_t> info,
                                                std::span<std::uint8_t> out) {
    if (out.size() > kHkdfMaxOutput)
        return std::unexpected(HandshakeError::hkdf_expand("requested " + std::to_string(out.size()) +
                                                           " bytes, at most " + std::to_string(kHkdfMaxOutput)));
    // Fetched once: the lookup walks the provider tables.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    if (!kdf) return std::unexpected(HandshakeError::hkdf_expand(take_openssl_error()));
    KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx) return std::unexpected(HandshakeError::hkdf_expand(take_openssl_error()));

    // libcrypto takes the byte strings through non-const pointers but only
    // reads them. It refuses a null pointer even with a length of 0, without
    // queueing an error, and an empty span usually carries one: an empty
    // string (a salt, which RFC 5869 allows and which then stands for HashLen
    // zero bytes, or an input key) is handed over as a pointer to no bytes.
    static constexpr std::uint8_t kNoBytes = 0;
    auto octets = [](const char* name, std::span<const std::uint8_t> s) {
        const std::uint8_t* data = s.empty() ? &kNoBytes : s.data();
        return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(data), s.size());
    };
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        octets(OSSL_KDF_PARAM_SALT, salt),
        octets(OSSL_KDF_PARAM_KEY, ikm),
        octets(OSSL_KDF_PARAM_INFO, info),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) {
        wipe(out.data(), out.size());
        return std::unexpected(HandshakeError::hkdf_expand(take_openssl_error()));
    }
    return {};
}

}  // namespace ov::e2e_crypto::detail
