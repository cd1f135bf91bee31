/*
 * Identifies a certificate by the SHA-256 of its DER bytes and checks a server's leaf certificate
 * against one expected value. The hex helpers turn fingerprints into text and back; mismatch
 * reports carry only shortened forms.
 */
#include "ov/transport/fingerprint.h"

#include <openssl/sha.h>

#include "text_forms.h"

namespace ov::transport {

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

namespace {

// Gives -1 for anything but a hex digit, which the parser tests before it shifts the value.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Takes digits of either case and reports the first bad one. The length check comes first and
// keeps every index below in range.
Result<Fingerprint> parse_fingerprint_hex(std::string_view text) {
    Fingerprint out{};
    if (text.size() != out.size() * 2)
        return fail("fingerprint must be " + std::to_string(out.size() * 2) + " hex chars; got " +
                    std::to_string(text.size()));
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(text[2 * i]);
        if (hi < 0) return fail("invalid hex char: " + detail::debug_char(static_cast<unsigned char>(text[2 * i])));
        int lo = nibble(text[2 * i + 1]);
        if (lo < 0) return fail("invalid hex char: " + detail::debug_char(static_cast<unsigned char>(text[2 * i + 1])));
        // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 167.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der) {
    Fingerprint out{};
    SHA256(der.data(), der.size(), out.data());
    return out;
}

std::string FingerprintMismatch::message() const {
    return "relay cert fingerprint mismatch (expected " + expected + "\u2026, got " + actual + "\u2026)";
}

std::string FingerprintMismatch::to_debug_string() const {
    return "FingerprintMismatch { expected: " + detail::debug_str(expected) + ", actual: " + detail::debug_str(actual) +
           " }";
}

// An empty result means accepted. The exempt name is matched exactly and returns before the
// certificate is hashed.
std::optional<FingerprintMismatch> FingerprintVerifier::verify(std::string_view server_name,
                                                               std::span<const std::uint8_t> leaf_der) const {
    if (exempt_name_ && server_name == *exempt_name_) return std::nullopt;
    auto actual = certificate_fingerprint(leaf_der);
    if (actual == expected_) return std::nullopt;
    // Eight bytes make 16 hex digits, so two fingerprints that differ only later on print the same
    // here.
    return FingerprintMismatch{to_hex(std::span(expected_).first(8)), to_hex(std::span(actual).first(8))};
}

std::string FingerprintVerifier::to_string() const {
    return "FingerprintVerifier(" + to_hex(std::span(expected_).first(4)) + "\u2026)";
}

}  // namespace ov::transport
