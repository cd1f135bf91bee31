/*
 * Parses, makes and prints UUIDs held as 16 bytes. Parsing and printing agree on one form, 36
 * characters with hyphens at positions 8, 13, 18 and 23, but parsing takes either letter case
 * while printing gives lowercase.
 */
#include "ov/conductor_client/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace ov::conductor_client {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; parse relies on the negative value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // The exact length also guards the text[i + 1] below: the last pair starts at 34 and ends at
    // 35. Forms with braces or without hyphens fail here.
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    size_t b = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two digits make a byte: "6F" gives 6 << 4 | 15, or 111. The 32 digits fill exactly 16
        // bytes.
        bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return Uuid(bytes);
}

Uuid Uuid::random_v4() {
    std::array<std::uint8_t, 16> bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may deliver fewer bytes than asked, so the loop resumes at the first unfilled
        // one.
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no system random source: nothing sound to give
        }
        got += static_cast<size_t>(n);
    }
    // Sets the version digit to 4 and, on the next line, the top two bits of byte 8 to 10. For
    // example 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::string Uuid::to_string() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where parse
        // expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes_[i] >> 4];
        out += kHex[bytes_[i] & 0xF];
    }
    return out;
}

}  // namespace ov::conductor_client
