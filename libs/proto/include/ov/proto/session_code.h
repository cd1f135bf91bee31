// The nine-byte code under which a host is reached.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "ov/proto/json_schema.h"

namespace ov::proto {

// A code made by parse() holds ASCII digits; one read from JSON may hold any
// nine byte values, since the relay is the authority on what a code is and
// the host only carries it.
class SessionCode {
public:
    static constexpr std::size_t kLength = 9;
    using Bytes = std::array<std::uint8_t, kLength>;

    constexpr SessionCode() = default;
    constexpr explicit SessionCode(const Bytes& bytes) : bytes_(bytes) {}

    // Keeps the ASCII digits of the text, in order, and drops every other
    // character (separators, spaces, letters, non-ASCII digits); a code only
    // when exactly nine digits remain.
    static std::optional<SessionCode> parse(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    Bytes& bytes() { return bytes_; }

    // "123-456-789"; "???-???-???" when the bytes are no UTF-8 text or the
    // cuts after bytes 3 and 6 would split a character.
    std::string display() const;
    // "SessionCode([49, 50, 51, 52, 53, 54, 55, 56, 57])".
    std::string log_form() const;

    friend constexpr bool operator==(const SessionCode&, const SessionCode&) = default;
    friend constexpr auto operator<=>(const SessionCode&, const SessionCode&) = default;
    friend std::ostream& operator<<(std::ostream& os, const SessionCode& code) { return os << code.log_form(); }

private:
    Bytes bytes_{};
};

// JSON form: the array of the nine byte values, [49,50,51,52,53,54,55,56,57].
void write_session_code(Writer& w, const SessionCode& code);
bool read_session_code(Reader& r, SessionCode& code);
constexpr auto json_schema(type_tag<SessionCode>) { return custom<SessionCode>(&write_session_code, &read_session_code); }

}  // namespace ov::proto
