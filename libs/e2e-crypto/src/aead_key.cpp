#include "ov/e2e_crypto/aead_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "primitives.h"

namespace ov::e2e_crypto {
namespace {

constexpr std::uint64_t kLastCounter = std::numeric_limits<std::uint64_t>::max();
// libcrypto counts bytes in int; longer records go through in chunks.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// One pass of the cipher over in -> out (GCM streams, so out gets exactly
// as many bytes as went in).
bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        int chunk = static_cast<int>(std::min(size - done, kMaxChunk));
        int written = 0;
        if (EVP_CipherUpdate(ctx, out + done, &written, in + done, chunk) != 1 || written != chunk) return false;
        done += static_cast<std::size_t>(chunk);
    }
    return true;
}

}  // namespace

std::expected<AeadKey, HandshakeError> AeadKey::from_raw(std::span<const std::uint8_t, kKeySize> raw) {
    AeadKey key;
    std::copy(raw.begin(), raw.end(), key.raw_.begin());
    key.ctx_ = EVP_CIPHER_CTX_new();
    if (!key.ctx_ || EVP_CipherInit_ex(key.ctx_, EVP_aes_256_gcm(), nullptr, key.raw_.data(), nullptr, 1) != 1) {
        detail::take_openssl_error();
        return std::unexpected(HandshakeError::aead_key_construction());
    }
    return key;
}

AeadKey::AeadKey(AeadKey&& other) noexcept
    : raw_(other.raw_), counter_(other.counter_), ctx_(std::exchange(other.ctx_, nullptr)) {
    detail::wipe(other.raw_);
}

AeadKey& AeadKey::operator=(AeadKey&& other) noexcept {
    if (this != &other) {
        release();
        raw_ = other.raw_;
        counter_ = other.counter_;
        ctx_ = std::exchange(other.ctx_, nullptr);
        detail::wipe(other.raw_);
    }
    return *this;
}

AeadKey::~AeadKey() { release(); }

void AeadKey::release() noexcept {
    detail::wipe(raw_);
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
}

void AeadKey::nonce(std::array<std::uint8_t, kNonceSize>& out) const {
    out[0] = out[1] = out[2] = out[3] = 0;
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
}

std::expected<AeadKey, HandshakeError> AeadKey::derive_subkey(std::span<const std::uint8_t> label) const {
    // RFC 5869: an absent salt is HashLen zero bytes.
    static constexpr std::array<std::uint8_t, 32> kNoSalt{};
    std::array<std::uint8_t, kKeySize> okm{};
    if (auto r = detail::hkdf_sha256(kNoSalt, raw_, label, okm); !r) return std::unexpected(std::move(r).error());
    auto key = from_raw(okm);
    detail::wipe(okm);
    return key;
}

std::expected<std::vector<std::uint8_t>, AeadError> AeadKey::seal(std::span<const std::uint8_t> plaintext) {
    std::vector<std::uint8_t> record(sealed_size(plaintext.size()));
    if (auto r = seal_into(plaintext, record); !r) return std::unexpected(r.error());
    return record;
}

std::expected<void, AeadError> AeadKey::seal_into(std::span<const std::uint8_t> plaintext,
                                                  std::span<std::uint8_t> out) {
    return seal_into(plaintext, {}, out);
}

std::expected<void, AeadError> AeadKey::seal_into(std::span<const std::uint8_t> head,
                                                  std::span<const std::uint8_t> body, std::span<std::uint8_t> out) {
    const std::size_t size = head.size() + body.size();
    if (!ctx_ || out.size() != sealed_size(size)) return std::unexpected(AeadError::Seal);
    // The last counter value is never used as a nonce, so it can stay the
    // mark of an exhausted key.
    if (counter_ == kLastCounter) return std::unexpected(AeadError::NonceExhausted);

    // Encrypting from the caller's buffers straight into the record saves
    // copying the plaintext first and encrypting in place. GCM takes its
    // input in pieces of any length, so two updates give the bytes of one.
    std::array<std::uint8_t, kNonceSize> iv;
    nonce(iv);
    int final_len = 0;
    std::uint8_t* ciphertext = out.data() + kTagSize;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data(), 1) != 1 ||
        !cipher_update(ctx_, ciphertext, head.data(), head.size()) ||
        !cipher_update(ctx_, ciphertext + head.size(), body.data(), body.size()) ||
        EVP_CipherFinal_ex(ctx_, ciphertext + size, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data()) != 1) {
        detail::take_openssl_error();
        return std::unexpected(AeadError::Seal);
    }
    ++counter_;
    return {};
}

std::expected<std::vector<std::uint8_t>, AeadError> AeadKey::open(std::span<const std::uint8_t> record) {
    if (record.size() < kTagSize) return std::unexpected(AeadError::TooShort);
    if (!ctx_) return std::unexpected(AeadError::Open);

    const std::size_t size = record.size() - kTagSize;
    std::vector<std::uint8_t> plaintext(size);
    std::array<std::uint8_t, kNonceSize> iv;
    nonce(iv);
    // The tag is only read; libcrypto's control call is not const-correct.
    auto* tag = const_cast<std::uint8_t*>(record.data());
    int final_len = 0;
    bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data(), 0) == 1 &&
              cipher_update(ctx_, plaintext.data(), record.data() + kTagSize, size) &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
              EVP_CipherFinal_ex(ctx_, plaintext.data() + size, &final_len) == 1;
    if (!ok) {
        // Unauthenticated bytes must not outlive the failure.
        detail::wipe(plaintext.data(), plaintext.size());
        detail::take_openssl_error();
        return std::unexpected(AeadError::Open);
    }
    // Exhaustion is judged only for a record that authenticates, so a
    // tampered record reports the open failure at every counter value.
    if (counter_ == kLastCounter) {
        detail::wipe(plaintext.data(), plaintext.size());
        return std::unexpected(AeadError::NonceExhausted);
    }
    ++counter_;
    return plaintext;
}

std::expected<AeadKey::Opened, AeadError> AeadKey::open_skipping(std::span<const std::uint8_t> record,
                                                                 std::uint64_t max_skip) {
    if (record.size() < kTagSize) return std::unexpected(AeadError::TooShort);
    const std::uint64_t start = counter_;
    AeadError last = AeadError::Open;
    for (std::uint64_t skipped = 0; skipped <= max_skip; ++skipped) {
        if (skipped > kLastCounter - start) break;
        counter_ = start + skipped;
        auto plaintext = open(record);
        if (plaintext) return Opened{std::move(*plaintext), skipped};
        last = plaintext.error();
        if (last != AeadError::Open) break;
    }
    counter_ = start;
    return std::unexpected(last);
}

}  // namespace ov::e2e_crypto
