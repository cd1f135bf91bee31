/*
 * Hashes the handshake bytes with a libcrypto digest context that the object owns. The constructor
 * starts the hash, `update` feeds it in the agreed order, and `finalize` ends it and gives the
 * context up. After a move or `finalize` the context is null, and the object is fit only for
 * destruction or for being assigned a new transcript.
 */
#include "ov/e2e_crypto/transcript.h"

#include <openssl/evp.h>

#include <new>
#include <utility>

#include "ov/e2e_crypto/labels.h"

namespace ov::e2e_crypto {

namespace {

// libcrypto's SHA-256 fails only when memory runs out, so that is reported
// like any other failed allocation; a transcript that silently hashed less
// would derive keys the viewer does not have.
void check(int ok) {
    if (ok != 1) throw std::bad_alloc();
}

}  // namespace

Transcript::Transcript() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run for an object whose constructor throws, so the context is
        // released here; freeing null is allowed.
        EVP_MD_CTX_free(ctx_);
        throw std::bad_alloc();
    }
}

Transcript::Transcript(Transcript&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Transcript& Transcript::operator=(Transcript&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

Transcript Transcript::for_session(std::span<const std::uint8_t, 32> viewer_public,
                                   std::span<const std::uint8_t, 32> host_public) {
    Transcript t;
    t.update(kTranscriptLabel);
    // The version goes in big-endian by shifts, so 4 becomes 00 00 00 04 whatever the machine's
    // byte order. With the label that makes 29 + 5 bytes, and the two keys bring it to 98.
    const std::uint8_t separator_and_version[] = {
        0x00,
        static_cast<std::uint8_t>(kTranscriptVersion >> 24),
        static_cast<std::uint8_t>(kTranscriptVersion >> 16),
        static_cast<std::uint8_t>(kTranscriptVersion >> 8),
        static_cast<std::uint8_t>(kTranscriptVersion),
    };
    t.update(separator_and_version);
    t.update(viewer_public);
    t.update(host_public);
    return t;
}

void Transcript::update(std::span<const std::uint8_t> bytes) {
    check(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()));
}

void Transcript::update(std::string_view text) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Transcript::Digest Transcript::finalize() && {
    Digest digest{};
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(ctx_, digest.data(), &len));
    // Leaves null behind, so the destructor does not free the context a second time. If the check
    // above throws, the destructor still releases it.
    EVP_MD_CTX_free(std::exchange(ctx_, nullptr));
    return digest;
}

}  // namespace ov::e2e_crypto
