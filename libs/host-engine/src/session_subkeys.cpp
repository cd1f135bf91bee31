/*
 * Finishes the session's key agreement with the viewer and splits its two parent keys, h2v and
 * v2h, into separate subkeys for the primary, fileop and audio streams. The parent sets the
 * direction and the label sets the use, so one label serves both directions. The first failure
 * ends the derivation, and no partial set is returned.
 */
#include "ov/host_engine/session_subkeys.h"

#include <optional>
#include <string>
#include <string_view>

#include "ov/e2e_crypto/transcript.h"

namespace ov::host_engine {

namespace {

using e2e_crypto::AeadKey;

// Only the label enters the derivation; the name just marks the error text. Changing a label
// changes the key, so both ends must use the same one.
Result<AeadKey> subkey(const AeadKey& parent, std::string_view label, std::string_view name) {
    auto key = parent.derive_subkey(
        std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
    if (!key) return fail(e2e_crypto::to_error(key.error()).context("derive " + std::string(name) + " subkey"));
    return std::move(*key);
}

}  // namespace

Result<SessionSubkeys> derive_session_subkeys(e2e_crypto::EphemeralKeypair keypair,
                                              std::span<const std::uint8_t, 32> viewer_public,
                                              std::span<const std::uint8_t, 32> host_public) {
    // The viewer's key stands first in the transcript, the host's second.
    auto transcript = e2e_crypto::Transcript::for_session(viewer_public, host_public);
    // finish() is called on an rvalue: the keypair is spent here and serves one session.
    auto parents = std::move(keypair).finish(viewer_public, std::move(transcript));
    if (!parents) return fail(e2e_crypto::to_error(parents.error()).context("E2E handshake finish"));

    // Keys derived so far, and the parents, are wiped by their destructors on
    // every early return.
    OV_TRY(auto primary_h2v, subkey(parents->h2v, "primary", "primary h2v"));
    OV_TRY(auto primary_v2h, subkey(parents->v2h, "primary", "primary v2h"));
    OV_TRY(auto fileop_h2v, subkey(parents->h2v, "fileop", "fileop h2v"));
    OV_TRY(auto fileop_v2h, subkey(parents->v2h, "fileop", "fileop v2h"));
    OV_TRY(auto audio_h2v, subkey(parents->h2v, "audio", "audio h2v"));
    OV_TRY(auto audio_v2h, subkey(parents->v2h, "audio", "audio v2h"));
    // This label is derived from h2v alone and has no v2h partner.
    OV_TRY(auto audio_direct_h2v, subkey(parents->h2v, "audio-direct", "audio-direct h2v"));
    // The values are matched by position and share one type, so a swapped pair would still
    // compile; keep this order in step with the struct's fields.
    return SessionSubkeys{std::move(primary_h2v), std::move(primary_v2h), std::move(fileop_h2v),
                          std::move(fileop_v2h),  std::move(audio_h2v),   std::move(audio_v2h),
                          std::move(audio_direct_h2v)};
}

}  // namespace ov::host_engine
