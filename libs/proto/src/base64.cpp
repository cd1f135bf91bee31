/*
 * Turns bytes into base64 text and back, with one encoder and two decoders. The encoder pads its
 * text with `=` to whole groups of four. One decoder is lenient and passes over whitespace and `=`
 * wherever they stand; the session decoder is strict and wants no whitespace, full padding and
 * zero leftover bits. Both fill a vector given by the caller and report failure as false plus an
 * error text, which the wrappers returning a Result pass on.
 */
#include "ov/proto/base64.h"

#include <array>

namespace ov::proto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both markers lie above 63, so `v < 64` alone tells a symbol from everything else.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kSkip = 0xFE;

// `=` and whitespace stay kInvalid here, which is what makes the session decoder refuse them in
// the middle of a text.
constexpr std::array<std::uint8_t, 256> make_strict_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr std::array<std::uint8_t, 256> kStrict = make_strict_table();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Appends after what out already holds. The bytes must not lie inside out itself, since growing
// the string can move its storage.
void base64_encode_append(std::span<const std::uint8_t> bytes, std::string& out) {
    const std::size_t n = bytes.size();
    const std::size_t start = out.size();
    // Rounds up to whole groups: 1 byte gives 4 characters, 3 bytes give 4, and 4 bytes give 8.
    const std::size_t len = (n + 2) / 3 * 4;
    // Every character is written below, so the buffer is not zeroed first.
    // The callback's size argument may be the grown capacity rather than the
    // size asked for (libstdc++ 12), so the length is the one computed here.
    out.resize_and_overwrite(start + len, [&](char* buf, std::size_t) {
        char* p = buf + start;
        std::size_t i = 0;
        for (; i + 3 <= n; i += 3) {
            const std::uint32_t v =
                (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
            p[0] = kAlphabet[v >> 18];
            p[1] = kAlphabet[(v >> 12) & 0x3F];
            p[2] = kAlphabet[(v >> 6) & 0x3F];
            p[3] = kAlphabet[v & 0x3F];
            p += 4;
        }
        if (n - i == 1) {
            // One byte left: 0x4D becomes 0x4D0000, whose top two indexes are 19 and 16, giving
            // `TQ==`. The unused low bits are zero, as the session decoder demands.
            const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
            p[0] = kAlphabet[v >> 18];
            p[1] = kAlphabet[(v >> 12) & 0x3F];
            p[2] = '=';
            p[3] = '=';
        } else if (n - i == 2) {
            // Two bytes left: 0x4D 0x61 becomes 0x4D6100, with indexes 19, 22 and 4, giving
            // `TWE=`.
            const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
            p[0] = kAlphabet[v >> 18];
            p[1] = kAlphabet[(v >> 12) & 0x3F];
            p[2] = kAlphabet[(v >> 6) & 0x3F];
            p[3] = '=';
        }
        return start + len;
    });
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    base64_encode_append(bytes, out);
    return out;
}

std::string session_base64_encode(std::span<const std::uint8_t> bytes) { return base64_encode(bytes); }

// On failure out is emptied and error is set; on success error is left as it was.
bool base64_decode_into(std::string_view text, std::vector<std::uint8_t>& out, std::string& error) {
    // The table is set up per call: a few hundred stores, cheaper than the
    // first cache miss on a shared one, and no static initialisation order.
    std::uint8_t table[256];
    for (auto& v : table) v = kInvalid;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    // With `=` treated as filler, padding may be missing or short: only the number of symbols
    // counts.
    for (unsigned char c : {'\t', '\n', '\f', '\r', ' ', '='}) table[c] = kSkip;

    // Three bytes for every four symbols, filled through a raw pointer and
    // trimmed at the end.
    out.resize((text.size() + 3) / 4 * 3);
    std::uint8_t* o = out.data();
    std::uint32_t acc = 0;
    int symbols = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const std::uint8_t v = table[c];
        if (v < 64) {
            acc = (acc << 6) | v;
            if (++symbols == 4) {
                o[0] = static_cast<std::uint8_t>(acc >> 16);
                o[1] = static_cast<std::uint8_t>(acc >> 8);
                o[2] = static_cast<std::uint8_t>(acc);
                o += 3;
                acc = 0;
                symbols = 0;
            }
        } else if (v != kSkip) {
            out.clear();
            error = "base64: invalid byte 0x";
            error.push_back(kHex[c >> 4]);
            error.push_back(kHex[c & 0xF]);
            return false;
        }
    }
    // Symbols left after the last full group: two carry 12 bits and so one byte, three carry 18
    // bits and so two bytes. A single one has 6 bits, too few for a byte.
    switch (symbols) {
        case 1:
            out.clear();
            error = "base64: truncated input";
            return false;
        // `TQ` leaves acc at 0x4D0, and dropping the low 4 bits gives 0x4D. Those bits are not
        // checked, so `TR` decodes to the same byte.
        case 2:
            *o++ = static_cast<std::uint8_t>(acc >> 4);
            break;
        case 3:
            o[0] = static_cast<std::uint8_t>(acc >> 10);
            o[1] = static_cast<std::uint8_t>(acc >> 2);
            o += 2;
            break;
        default:
            break;
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return true;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::string error;
    if (!base64_decode_into(text, out, error)) return fail(std::move(error));
    return out;
}

bool session_base64_decode_into(std::string_view text, std::vector<std::uint8_t>& out, std::string& error) {
    auto invalid_symbol = [&](std::size_t offset, unsigned char byte) {
        out.clear();
        error = "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
        return false;
    };
    out.clear();
    const std::size_t n = text.size();
    if (n == 0) return true;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t rem = n % 4;
    // A single trailing symbol is most often a stray line break: name it
    // rather than the length.
    if (rem == 1 && s[n - 1] != '=' && kStrict[s[n - 1]] == kInvalid) return invalid_symbol(n - 1, s[n - 1]);

    // Every group but the last is plain symbols; the last one (complete or
    // not) may carry padding and is checked on its own.
    const std::size_t body = rem == 0 ? n - 4 : n - rem;
    // Sized for the body alone, as the bytes of the tail are appended at the end. With 8
    // characters the body is 4 and the tail 4; with 6 the body is 4 and the tail 2.
    out.resize(body / 4 * 3);
    std::uint8_t* o = out.data();
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t acc = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint8_t v = kStrict[s[i + k]];
            if (v == kInvalid) return invalid_symbol(i + k, s[i + k]);
            acc = (acc << 6) | v;
        }
        o[0] = static_cast<std::uint8_t>(acc >> 16);
        o[1] = static_cast<std::uint8_t>(acc >> 8);
        o[2] = static_cast<std::uint8_t>(acc);
        o += 3;
    }
    std::uint8_t morsels[4] = {0, 0, 0, 0};
    std::size_t count = 0;
    std::size_t padding = 0;
    std::size_t first_padding = 0;
    unsigned char last_symbol = 0;
    for (std::size_t k = 0; body + k < n; ++k) {
        const unsigned char b = s[body + k];
        if (b == '=') {
            // The first byte needs two symbols, so padding cannot start before the third place.
            if (k < 2) return invalid_symbol(body + k, b);
            if (padding == 0) first_padding = k;
            ++padding;
            continue;
        }
        // A symbol after padding is reported as the first `=` standing too early, not as a bad
        // symbol.
        if (padding > 0) return invalid_symbol(body + first_padding, '=');
        const std::uint8_t v = kStrict[b];
        if (v == kInvalid) return invalid_symbol(body + k, b);
        last_symbol = b;
        morsels[count++] = v;
    }
    // Reached with a tail of one valid symbol: `TWFuT` has body 4 and count 1, so the message
    // gives length 5.
    if (count < 2) {
        error = "Invalid input length: " + std::to_string(body + count);
        return false;
    }
    // Symbols and padding must fill the group, so `TQ` without its `==` is refused.
    if ((padding + count) % 4 != 0) {
        error = "Invalid padding";
        return false;
    }
    const std::size_t tail_bytes = count * 6 / 8;
    // Packed from the top of the 32 bits, so the first byte sits in bits 24 to 31 whatever count
    // is.
    const std::uint32_t acc = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                              (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
    // Masks the bits below the whole bytes. `TQ==` gives acc 0x4D000000 and passes; `TR==` gives
    // 0x4D100000, which has a bit under the mask 0x00FFFFFF and is refused.
    const std::uint32_t spare = ~std::uint32_t{0} >> (tail_bytes * 8);
    if ((acc & spare) != 0) {
        error = "Invalid last symbol " + std::to_string(last_symbol) + ", offset " + std::to_string(body + count - 1) + ".";
        return false;
    }
    for (std::size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<std::uint8_t>(acc >> (24 - 8 * k)));
    return true;
}

Result<std::vector<std::uint8_t>> session_base64_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::string error;
    if (!session_base64_decode_into(text, out, error)) return fail(std::move(error));
    return out;
}

}  // namespace ov::proto
