// Thin wrappers over libcrypto for the primitives of the key schedule. Kept
// private so that OpenSSL's headers stay out of the module's public headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "ov/e2e_crypto/errors.h"

namespace ov::e2e_crypto::detail {

using Bytes32 = std::array<std::uint8_t, 32>;

// The oldest queued libcrypto error as text (and the queue emptied), so a
// failure reports what the library said rather than a bare "failed".
std::string take_openssl_error();

// Overwrites memory in a way the optimiser may not drop.
void wipe(void* data, std::size_t size);
template <class T, std::size_t N>
void wipe(std::array<T, N>& a) {
    wipe(a.data(), sizeof(T) * N);
}

// RFC 7748 scalar decoding.
void clamp(Bytes32& scalar);

// X25519(scalar, u). An all-zero result is refused as LowOrderPeerKey.
std::expected<Bytes32, HandshakeError> x25519(const Bytes32& scalar, std::span<const std::uint8_t, 32> u);
// X25519(scalar, 9): the public key of a scalar.
std::expected<Bytes32, HandshakeError> x25519_base(const Bytes32& scalar);

// RFC 5869 HKDF-SHA256, extract then expand, writing out.size() bytes.
std::expected<void, HandshakeError> hkdf_sha256(std::span<const std::uint8_t> salt,
                                                std::span<const std::uint8_t> ikm,
                                                std::span<const std::uint8_t> info,
                                                std::span<std::uint8_t> out);

}  // namespace ov::e2e_crypto::detail
