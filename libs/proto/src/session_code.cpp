/*
 * Turns typed text into a session code of kLength ASCII digits, formats it for people and for
 * logs, and carries it over JSON as an array of byte values. The parser admits digits only, but
 * reading from JSON fills the bytes through read_value without that digit check. For this reason
 * display tests the bytes before showing them, while log_form prints their numbers.
 */
#include "ov/proto/session_code.h"

#include "ov/proto/json.h"

namespace ov::proto {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

bool is_valid_utf8(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b0 = p[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // The length test comes first so that p[i + 1] stays in bounds. Only the second byte has
        // narrowed limits: E0 80 80 fails because 0x80 is below 0xA0.
        if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (!is_continuation(p[i + k])) return false;
        i += len;
    }
    return true;
}

}  // namespace

std::optional<SessionCode> SessionCode::parse(std::string_view text) {
    // An ASCII digit byte never occurs inside a multi-byte UTF-8 character,
    // so a byte walk keeps exactly the digit characters.
    Bytes bytes{};
    std::size_t count = 0;
    for (char c : text) {
        if (c < '0' || c > '9') continue;
        // One digit too many refuses the text instead of cutting it short, and keeps the write
        // below inside the array.
        if (count == kLength) return std::nullopt;
        bytes[count++] = static_cast<std::uint8_t>(c);
    }
    if (count != kLength) return std::nullopt;
    return SessionCode(bytes);
}

std::string SessionCode::display() const {
    // Dashes go in before bytes 3 and 6, so a multi-byte character lying across either place would
    // be split; such a code is shown as question marks.
    const bool showable = is_valid_utf8(bytes_.data(), kLength) && !is_continuation(bytes_[3]) &&
                          !is_continuation(bytes_[6]);
    std::string out;
    out.reserve(kLength + 2);
    for (std::size_t i = 0; i < kLength; ++i) {
        if (i == 3 || i == 6) out.push_back('-');
        out.push_back(showable ? static_cast<char>(bytes_[i]) : '?');
    }
    return out;
}

std::string SessionCode::log_form() const {
    std::string out = "SessionCode([";
    for (std::size_t i = 0; i < kLength; ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes_[i]);
    }
    out += "])";
    return out;
}

void write_session_code(Writer& w, const SessionCode& code) { w.byte_array(code.bytes()); }

bool read_session_code(Reader& r, SessionCode& code) { return read_value(r, code.bytes()); }

}  // namespace ov::proto
