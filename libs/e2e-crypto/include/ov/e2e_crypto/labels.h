// Format constants of the session handshake. The viewer uses the same bytes;
// changing either breaks every deployed viewer.
#pragma once

#include <string_view>

namespace ov::e2e_crypto {

// First item of the handshake transcript.
inline constexpr std::string_view kTranscriptLabel = "ov-e2e-handshake-transcript-1";
static_assert(kTranscriptLabel.size() == 29);

// HKDF info of the session key derivation.
inline constexpr std::string_view kSessionInfoLabel = "ov-e2e-session-key";
static_assert(kSessionInfoLabel.size() == 18);

// Fourth field of the transcript (after the label and a zero byte).
inline constexpr unsigned kTranscriptVersion = 4;

}  // namespace ov::e2e_crypto
