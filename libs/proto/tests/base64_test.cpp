// The lenient IPC byte codec and the strict session byte adapter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ov/proto/base64.h"

namespace ov::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Folds success and failure into one string, so that a table row can expect either. The error is
// checked first because a failed result has no bytes to copy.
template <class Decode>
std::string decoded(Decode decode, std::string_view text) {
    auto r = decode(text);
    if (!r) return "error: " + r.error().cause();
    return std::string(r->begin(), r->end());
}

struct DecodeCase {
    std::string text;
    std::string result;  // the decoded bytes, or "error: " and the text
};

TEST(Base64, EncodeIsStandardWithPadding) {
    EXPECT_EQ(base64_encode(bytes_of("")), "");
    EXPECT_EQ(base64_encode(bytes_of("A")), "QQ==");
    EXPECT_EQ(base64_encode(bytes_of("AB")), "QUI=");
    EXPECT_EQ(base64_encode(bytes_of("ABC")), "QUJD");
    // These 24 bits split into 62, 63, 62, 63, the last two symbols of the alphabet, which the
    // letter cases never reach.
    EXPECT_EQ(base64_encode(Bytes{0xFB, 0xFF, 0xBF}), "+/+/");
    EXPECT_EQ(session_base64_encode(bytes_of("ABCD")), "QUJDRA==");

    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    // The lengths are 0, 37, 74 and so on up to 222. Since 37 leaves remainder 1 after division by
    // 3, they run through no padding, two pad characters and one.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        const std::string text = base64_encode(part);
        EXPECT_EQ(*base64_decode(text), part) << n;
        EXPECT_EQ(*session_base64_decode(text), part) << n;
    }
}

// A second encoder, six bits at a time from a bit string, so that it shares
// nothing with the one under test.
std::string bitwise_base64(const Bytes& bytes) {
    static constexpr std::string_view kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bits;
    for (auto b : bytes)
        for (int k = 7; k >= 0; --k) bits.push_back((b >> k) & 1 ? '1' : '0');
    while (bits.size() % 6) bits.push_back('0');
    std::string out;
    // Each group of six bits is an index into the alphabet. "A" is 01000001, filled up to 010000
    // 010000, which gives 16 twice, hence "QQ" and then "==".
    for (std::size_t i = 0; i < bits.size(); i += 6) out.push_back(kSymbols[std::stoul(bits.substr(i, 6), nullptr, 2)]);
    while (out.size() % 4) out.push_back('=');
    return out;
}

TEST(Base64, EveryLengthMatchesAnIndependentEncoding) {
    // Lengths past the short-string buffer, and appends to short and long
    // strings, are where a wrong result length would leave stray bytes.
    const std::string prefixes[] = {"", "x", std::string(40, 'p')};
    for (std::size_t n = 0; n <= 64; ++n) {
        Bytes input(n);
        for (std::size_t i = 0; i < n; ++i) input[i] = static_cast<std::uint8_t>(i * 37 + 1);
        if (n > 0) input[0] = 0x01;
        const std::string expected = bitwise_base64(input);
        EXPECT_EQ(base64_encode(input), expected) << n;
        EXPECT_EQ(session_base64_encode(input), expected) << n;
        for (const auto& prefix : prefixes) {
            // Appending changes the string in place, so each prefix needs a fresh copy; the
            // comparison also proves that the prefix survives.
            std::string out = prefix;
            base64_encode_append(input, out);
            EXPECT_EQ(out, prefix + expected) << n << " after " << prefix.size();
        }
    }
    // The literal is split because a hex escape takes in every hex digit that follows, and "A" is
    // one.
    EXPECT_EQ(base64_encode(bytes_of("\x01" "AAAAAAAAA")), "AUFBQUFBQUFBQQ==");
}

TEST(Base64, IpcDecodeIsLenient) {
    // Padding and some whitespace are skipped wherever they stand, so "QQ==QQ==" decodes as
    // "QQQQ": four times 010000, or 41 04 10. Form feed is skipped but vertical tab is an error.
    // In "QR==" the leftover bits of "R" are dropped, while a lone "Q" has too few bits for a
    // byte.
    const DecodeCase cases[] = {
        {"QQ==", "A"},
        {"QQ", "A"},
        {"QUI", "AB"},
        {"Q", "error: base64: truncated input"},
        {"QQ==QQ==", std::string("\x41\x04\x10", 3)},
        {"QUJD\nREVG", "ABCDEF"},
        {" Q\tU\rJ\fD =", "ABC"},
        {"QUJD-", "error: base64: invalid byte 0x2d"},
        {"QUJD\v", "error: base64: invalid byte 0x0b"},
        {"QU\xC3\xA9", "error: base64: invalid byte 0xc3"},
        {"QR==", "A"},
        {"", ""},
        {"====", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(base64_decode, c.text), c.result) << c.text;
}

TEST(Base64, SessionDecodeIsStrict) {
    // Symbols are reported by decimal code and zero-based offset. "R" is 17, or 010001, and its
    // low four bits belong to no byte, so "QR==" fails at offset 1 with code 82. Missing padding,
    // a single leftover character and a misplaced "=" (code 61) each have their own message.
    const DecodeCase cases[] = {
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QQ==", "A"},
        {"", ""},
        {"QQ", "error: Invalid padding"},
        {"QUI", "error: Invalid padding"},
        {"QQ=", "error: Invalid padding"},
        {"QUJDQQ", "error: Invalid padding"},
        {"QR==", "error: Invalid last symbol 82, offset 1."},
        {"QUJ=", "error: Invalid last symbol 74, offset 2."},
        {"QUJD\n", "error: Invalid symbol 10, offset 4."},
        {"QU JD", "error: Invalid symbol 32, offset 2."},
        {"QUJDQ", "error: Invalid input length: 5"},
        {"Q", "error: Invalid input length: 1"},
        {"QUJD=", "error: Invalid symbol 61, offset 4."},
        {"Q===", "error: Invalid symbol 61, offset 1."},
        {"====", "error: Invalid symbol 61, offset 0."},
        {"QQ=A", "error: Invalid symbol 61, offset 2."},
        {"QQ==QUJD", "error: Invalid symbol 61, offset 2."},
        {"QUJD-AAA", "error: Invalid symbol 45, offset 4."},
        // A stray last character is named before an earlier bad symbol.
        {"Q!QQ\n", "error: Invalid symbol 10, offset 4."},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(session_base64_decode, c.text), c.result) << c.text;
}

}  // namespace
}  // namespace ov::proto
