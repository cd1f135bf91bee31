// The X25519 key pair of one session attempt. Made fresh for every attempt
// and consumed by `finish`; the secret is wiped when consumed or dropped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "ov/e2e_crypto/errors.h"
#include "ov/e2e_crypto/session_keys.h"
#include "ov/e2e_crypto/transcript.h"

namespace ov::e2e_crypto {

using PublicKey = std::array<std::uint8_t, 32>;

struct EphemeralKeypairTestPeer;

class EphemeralKeypair {
public:
    // Draws the secret from the system random source. When that fails there
    // is no key pair (RandomSource) and the session attempt has to end.
    static std::expected<EphemeralKeypair, HandshakeError> generate();

    EphemeralKeypair(EphemeralKeypair&& other) noexcept;
    EphemeralKeypair& operator=(EphemeralKeypair&& other) noexcept;
    EphemeralKeypair(const EphemeralKeypair&) = delete;
    EphemeralKeypair& operator=(const EphemeralKeypair&) = delete;
    ~EphemeralKeypair();

    // What the host sends in its registration.
    const PublicKey& public_key() const { return public_; }

    // X25519 with the peer's key, then HKDF-SHA256 salted with the transcript
    // digest: v2h from the first 32 output bytes, h2v from the last 32.
    std::expected<SessionKeys, HandshakeError> finish(std::span<const std::uint8_t, 32> peer_public,
                                                      Transcript transcript) &&;

private:
    friend struct EphemeralKeypairTestPeer;

    EphemeralKeypair() = default;
    // The secret as drawn (unclamped).
    static std::expected<EphemeralKeypair, HandshakeError> from_secret(std::span<const std::uint8_t, 32> secret);

    std::array<std::uint8_t, 32> secret_{};
    PublicKey public_{};
};

}  // namespace ov::e2e_crypto
