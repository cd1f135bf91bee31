// The two base64 codecs of the message model.
//
// Both write standard RFC 4648 base64 with "=" padding. They differ in what
// they accept:
//   - the IPC byte codec (base64_decode) is lenient: it serves the local links
//     between our own programs and skips white space and "=" wherever they
//     stand;
//   - the session byte adapter (session_base64_decode) is strict: the viewer's
//     messages must be canonical base64, and it reports the first offending
//     symbol with its offset.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/error.h"

namespace ov::proto {

// ---- IPC byte codec ----------------------------------------------------------

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Appends the encoding of `bytes` to `out`.
void base64_encode_append(std::span<const std::uint8_t> bytes, std::string& out);

// Errors: "base64: invalid byte 0x2d", "base64: truncated input".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// Decodes into `out` (replacing its contents); on failure sets `error`.
bool base64_decode_into(std::string_view text, std::vector<std::uint8_t>& out, std::string& error);

// ---- session byte adapter ----------------------------------------------------

// The same text as base64_encode.
std::string session_base64_encode(std::span<const std::uint8_t> bytes);

// Errors: "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {n}",
// "Invalid padding", "Invalid last symbol {byte}, offset {offset}.".
Result<std::vector<std::uint8_t>> session_base64_decode(std::string_view text);
bool session_base64_decode_into(std::string_view text, std::vector<std::uint8_t>& out, std::string& error);

}  // namespace ov::proto
