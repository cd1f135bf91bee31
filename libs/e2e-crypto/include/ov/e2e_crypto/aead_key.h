// One AES-256-GCM key of one stream direction, with its record counter.
//
// The nonce of a record is the counter (0x00000000 followed by the counter as
// a big-endian u64), so sender and receiver must seal and open the same
// records in the same order. Any failure leaves the counter where it was; a
// receiver that failed once therefore fails on every later record of that
// stream, and the caller ends the stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ov/e2e_crypto/errors.h"

struct evp_cipher_ctx_st;

namespace ov::e2e_crypto {

struct AeadKeyTestPeer;

class AeadKey {
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kTagSize = 16;
    static constexpr std::size_t kNonceSize = 12;

    // Builds the key state from 32 key bytes; the counter starts at 0.
    static std::expected<AeadKey, HandshakeError> from_raw(std::span<const std::uint8_t, kKeySize> raw);

    AeadKey(AeadKey&& other) noexcept;
    AeadKey& operator=(AeadKey&& other) noexcept;
    AeadKey(const AeadKey&) = delete;
    AeadKey& operator=(const AeadKey&) = delete;
    // Wipes the key bytes and frees the library's key schedule (which wipes
    // its own copy).
    ~AeadKey();

    // HKDF-SHA256 over this key's bytes (no salt) with `label` as the info:
    // an independent key for one stream. This key, counter included, is not
    // changed.
    std::expected<AeadKey, HandshakeError> derive_subkey(std::span<const std::uint8_t> label) const;

    // Returns the record: 16-byte tag, then the ciphertext. Advances the
    // counter on success only.
    std::expected<std::vector<std::uint8_t>, AeadError> seal(std::span<const std::uint8_t> plaintext);

    // The same record written into `out`, which must be exactly
    // sealed_size(plaintext.size()) bytes and need not be initialised: every
    // byte is overwritten. `out` must not overlap the plaintext.
    std::expected<void, AeadError> seal_into(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
    // The record of `head` followed by `body`, sealed from where they lie:
    // the same bytes as seal_into of the two joined, without joining them.
    // `out` is sealed_size(head.size() + body.size()) bytes and overlaps
    // neither.
    std::expected<void, AeadError> seal_into(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                                             std::span<std::uint8_t> out);
    static constexpr std::size_t sealed_size(std::size_t plaintext_size) { return kTagSize + plaintext_size; }

    // Opens a record made by `seal` with the same key and counter value.
    // Advances the counter on success only.
    std::expected<std::vector<std::uint8_t>, AeadError> open(std::span<const std::uint8_t> record);

    // For a receiver that knows records may be missing: a sender whose write
    // failed has still used that counter value, so the next record it sends
    // (on another stream, say) carries a later one. Tries the current counter
    // and up to `max_skip` values after it, in order. On success the counter
    // moves past the record that opened and `skipped` says how many values
    // were passed over; on failure the counter stays where it was.
    struct Opened {
        std::vector<std::uint8_t> plaintext;
        std::uint64_t skipped = 0;
    };
    std::expected<Opened, AeadError> open_skipping(std::span<const std::uint8_t> record, std::uint64_t max_skip);

    // Records sealed or opened so far.
    std::uint64_t counter() const { return counter_; }

private:
    friend struct AeadKeyTestPeer;

    AeadKey() = default;
    void release() noexcept;
    void nonce(std::array<std::uint8_t, kNonceSize>& out) const;

    std::array<std::uint8_t, kKeySize> raw_{};
    std::uint64_t counter_ = 0;
    // Initialised with the key once; each record only sets its nonce.
    evp_cipher_ctx_st* ctx_ = nullptr;
};

}  // namespace ov::e2e_crypto
