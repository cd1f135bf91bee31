// Pairing passwords: 8 characters a person can read out and type without
// confusing them (no i, l, o, 0 or 1).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ov::host_engine {

inline constexpr std::string_view kPasswordAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::size_t kPasswordLength = 8;

// Characters drawn from a cryptographically secure generator, each index
// uniform over the 31 characters. Cannot fail.
std::string generate_password();

// The index mapping behind generate_password, with the 32-bit source given:
// the high half of c * 31, with one more draw settling the carry when the
// low half is close enough to the top to matter.
std::uint32_t password_index(std::uint32_t c, const std::function<std::uint32_t()>& next_word);

}  // namespace ov::host_engine
