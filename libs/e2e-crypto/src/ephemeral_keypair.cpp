/*
 * Turns 32 random bytes into an X25519 key pair and, once the peer's key is known, into the two
 * direction keys. `generate` draws the secret and passes it to `from_secret`, which computes the
 * public key; `finish` then runs exchange, transcript digest, HKDF and key construction in that
 * order and stops at the first failure. The stored secret stays unclamped: both places that use it
 * clamp a local copy and wipe that right after the curve operation.
 */
#include "ov/e2e_crypto/ephemeral_keypair.h"

// getentropy: <sys/random.h> on macOS, either header with glibc.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "ov/e2e_crypto/labels.h"
#include "primitives.h"

namespace ov::e2e_crypto {

using detail::Bytes32;

std::expected<EphemeralKeypair, HandshakeError> EphemeralKeypair::generate() {
    Bytes32 secret{};
    if (getentropy(secret.data(), secret.size()) != 0) {
        // Saved first, because the calls below may change errno.
        int err = errno;
        detail::wipe(secret);
        return std::unexpected(HandshakeError::random_source(std::string("getentropy: ") + std::strerror(err)));
    }
    auto pair = from_secret(secret);
    detail::wipe(secret);
    return pair;
}

std::expected<EphemeralKeypair, HandshakeError> EphemeralKeypair::from_secret(std::span<const std::uint8_t, 32> secret) {
    EphemeralKeypair pair;
    std::copy(secret.begin(), secret.end(), pair.secret_.begin());
    Bytes32 clamped = pair.secret_;
    detail::clamp(clamped);
    auto pub = detail::x25519_base(clamped);
    detail::wipe(clamped);
    if (!pub) return std::unexpected(std::move(pub).error());
    pair.public_ = *pub;
    return pair;
}

EphemeralKeypair::EphemeralKeypair(EphemeralKeypair&& other) noexcept
    : secret_(other.secret_), public_(other.public_) {
    // Copying an array leaves the source as it was, so the move has to erase the other secret
    // itself. The public key is not secret and stays readable there.
    detail::wipe(other.secret_);
}

EphemeralKeypair& EphemeralKeypair::operator=(EphemeralKeypair&& other) noexcept {
    if (this != &other) {
        secret_ = other.secret_;
        public_ = other.public_;
        detail::wipe(other.secret_);
    }
    return *this;
}

EphemeralKeypair::~EphemeralKeypair() { detail::wipe(secret_); }

std::expected<SessionKeys, HandshakeError> EphemeralKeypair::finish(std::span<const std::uint8_t, 32> peer_public,
                                                                    Transcript transcript) && {
    Bytes32 clamped = secret_;
    // Wiped before the exchange can fail, so a failed `finish` uses up the pair just as a
    // successful one does.
    detail::wipe(secret_);
    detail::clamp(clamped);
    auto shared = detail::x25519(clamped, peer_public);
    detail::wipe(clamped);
    if (!shared) return std::unexpected(std::move(shared).error());

    const Transcript::Digest th = std::move(transcript).finalize();
    std::array<std::uint8_t, 64> okm{};
    auto info = std::span(reinterpret_cast<const std::uint8_t*>(kSessionInfoLabel.data()), kSessionInfoLabel.size());
    auto derived = detail::hkdf_sha256(th, *shared, info, okm);
    detail::wipe(*shared);
    if (!derived) return std::unexpected(std::move(derived).error());

    auto v2h = AeadKey::from_raw(std::span(okm).first<32>());
    auto h2v = AeadKey::from_raw(std::span(okm).last<32>());
    // Both keys hold their own copy by now. Wiping before the two results are checked keeps the
    // early returns below from leaving key bytes on the stack.
    detail::wipe(okm);
    if (!v2h) return std::unexpected(std::move(v2h).error());
    if (!h2v) return std::unexpected(std::move(h2v).error());
    return SessionKeys{std::move(*v2h), std::move(*h2v)};
}

}  // namespace ov::e2e_crypto
