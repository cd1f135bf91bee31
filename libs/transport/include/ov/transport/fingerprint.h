// The relay's certificate pin: a SHA-256 of the relay's end-entity
// certificate, checked in place of any chain of trust or name check.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ov/base/error.h"

namespace ov::transport {

using Fingerprint = std::array<std::uint8_t, 32>;

// 64 hexadecimal digits (any case), nothing else: no prefix, separators or
// surrounding whitespace.
Result<Fingerprint> parse_fingerprint_hex(std::string_view text);

// SHA-256 of a certificate's DER bytes.
Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der);

// Why a relay certificate was refused. Both fields hold the first 8 bytes
// in lower-case hexadecimal, enough to tell pins apart in a log.
struct FingerprintMismatch {
    std::string expected;
    std::string actual;

    // "relay cert fingerprint mismatch (expected …, got …)"
    std::string message() const;
    // Field-wise form for diagnostics.
    std::string to_debug_string() const;
};

// Checks a server's certificate against the pin. The handshake signature
// itself is checked by the TLS library before this runs, so a certificate
// accepted here also proves that the server holds its key.
class FingerprintVerifier {
public:
    FingerprintVerifier(std::optional<std::string> exempt_name, Fingerprint expected)
        : exempt_name_(std::move(exempt_name)), expected_(expected) {}

    // nullopt: accepted. The exemption compares the server name byte for byte,
    // so "Peer" is pinned like any other name.
    std::optional<FingerprintMismatch> verify(std::string_view server_name,
                                              std::span<const std::uint8_t> leaf_der) const;

    const std::optional<std::string>& exempt_name() const { return exempt_name_; }
    const Fingerprint& expected_fingerprint() const { return expected_; }

    // "FingerprintVerifier(0a1b2c3d…)"
    std::string to_string() const;

private:
    std::optional<std::string> exempt_name_;
    Fingerprint expected_;
};

// Lower-case hexadecimal of the bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace ov::transport
