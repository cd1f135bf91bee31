// The seven directional keys of one session, one per stream and direction,
// derived from the session's X25519 exchange. A viewer deriving from the same
// two public keys gets the same keys with the directions swapped: it opens
// with the h2v keys and seals with the v2h keys.
#pragma once

#include <cstdint>
#include <span>

#include "ov/base/error.h"
#include "ov/e2e_crypto/aead_key.h"
#include "ov/e2e_crypto/ephemeral_keypair.h"

namespace ov::host_engine {

// Each key's counter starts at 0; every key is wiped when its owner drops it.
struct SessionSubkeys {
    e2e_crypto::AeadKey primary_h2v;       // the primary stream, relay or direct
    e2e_crypto::AeadKey primary_v2h;       // the viewer's input on the primary stream
    e2e_crypto::AeadKey fileop_h2v;        // the file-operation stream
    e2e_crypto::AeadKey fileop_v2h;
    e2e_crypto::AeadKey audio_h2v;         // the audio stream
    e2e_crypto::AeadKey audio_v2h;
    e2e_crypto::AeadKey audio_direct_h2v;  // audio on a direct stream
};

// Consumes the host's key pair (its secret is wiped). `viewer_public` comes
// from the relay's PeerCandidate, `host_public` is what RegisterHost carried.
// On failure nothing derived so far survives; the error names the step.
Result<SessionSubkeys> derive_session_subkeys(e2e_crypto::EphemeralKeypair keypair,
                                              std::span<const std::uint8_t, 32> viewer_public,
                                              std::span<const std::uint8_t, 32> host_public);

}  // namespace ov::host_engine
