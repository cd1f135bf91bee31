/*
 * Turns the two failure types into text: a fixed string for an AeadError, and for a HandshakeError
 * a fixed phrase, followed by the stored detail where the kind carries one.
 */
#include "ov/e2e_crypto/errors.h"

namespace ov::e2e_crypto {

// The views point at string literals, so a caller may keep them for as long as it likes.
std::string_view message(AeadError error) {
    switch (error) {
        case AeadError::Seal:
            return "AEAD seal failed";
        case AeadError::Open:
            return "AEAD open failed (tampering, wrong key, or out-of-order frame)";
        case AeadError::NonceExhausted:
            return "nonce counter exhausted (2^64 frames in one session); rekey required";
        case AeadError::TooShort:
            return "ciphertext shorter than AEAD tag length";
    }
    // Reached only by a value outside the enumerators. Without a default case the compiler can
    // warn when a new enumerator has no text.
    return "AEAD error";
}

std::string HandshakeError::message() const {
    switch (kind_) {
        case Kind::HkdfExpand:
            return "HKDF expand failed: " + detail_;
        case Kind::AeadKeyConstruction:
            return "AEAD key construction failed";
        case Kind::LowOrderPeerKey:
            return "peer public key has low order (all-zero X25519 shared secret)";
        case Kind::KeyExchange:
            return "X25519 key exchange failed: " + detail_;
        case Kind::RandomSource:
            return "system random source failed: " + detail_;
    }
    return "handshake error";
}

}  // namespace ov::e2e_crypto
