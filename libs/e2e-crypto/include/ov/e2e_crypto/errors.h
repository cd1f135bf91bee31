// The two failure types of the session crypto: one seal or open that went
// wrong, and a key schedule that could not be built.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "ov/base/error.h"

namespace ov::e2e_crypto {

// Failure of a single seal or open. None of them moves the key's counter.
enum class AeadError {
    Seal,
    Open,
    NonceExhausted,
    TooShort,
};

std::string_view message(AeadError error);

// Failure while building keys: the key pair, the exchange or the derivation.
class HandshakeError {
public:
    enum class Kind {
        HkdfExpand,           // carries the crypto library's text
        AeadKeyConstruction,
        // The peer's public key is of low order: the exchange yields the
        // all-zero secret, which an attacker on the relay could force, so no
        // keys are derived from it.
        LowOrderPeerKey,
        KeyExchange,          // carries the crypto library's text
        RandomSource,         // carries the system's text
    };

    static HandshakeError hkdf_expand(std::string detail) { return {Kind::HkdfExpand, std::move(detail)}; }
    static HandshakeError aead_key_construction() { return {Kind::AeadKeyConstruction, {}}; }
    static HandshakeError low_order_peer_key() { return {Kind::LowOrderPeerKey, {}}; }
    static HandshakeError key_exchange(std::string detail) { return {Kind::KeyExchange, std::move(detail)}; }
    static HandshakeError random_source(std::string detail) { return {Kind::RandomSource, std::move(detail)}; }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string message() const;

    bool operator==(const HandshakeError&) const = default;

private:
    HandshakeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

// Bridges to the error values of the rest of the system.
inline Error to_error(AeadError error) { return Error(std::string(message(error))); }
inline Error to_error(const HandshakeError& error) { return Error(error.message()); }

}  // namespace ov::e2e_crypto
