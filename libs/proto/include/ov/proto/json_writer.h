// Compact JSON writer: appends to one caller-owned buffer, no white space.
//
// Strings are escaped as JSON requires and no further: quotation mark and
// backslash with a backslash, control characters with their short escape where
// JSON has one and "\u00xx" (lower-case hex) otherwise; "/" and non-ASCII text
// pass through unchanged, so what a peer wrote comes back byte for byte. A
// byte sequence that is not UTF-8 (a host file name, say) is written as
// U+FFFD, one per ill-formed sequence, so that the document stays readable.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ov::proto {

class Writer {
public:
    explicit Writer(std::string& out) noexcept : out_(out) {}

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    std::string& out() { return out_; }

    void raw(std::string_view text) { out_.append(text); }
    void raw(char c) { out_.push_back(c); }

    void null() { out_.append("null", 4); }
    void boolean(bool v) {
        if (v)
            out_.append("true", 4);
        else
            out_.append("false", 5);
    }
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    // Shortest text that reads back to the same value; a value that is not
    // finite is written as null (and noted, see wrote_non_finite()).
    void f32(float v);
    void f64(double v);
    void string(std::string_view text);
    // "name": — the key text is escaped like any string.
    void key(std::string_view name) {
        string(name);
        out_.push_back(':');
    }
    // A JSON array of the byte values as decimal numbers.
    void byte_array(std::span<const std::uint8_t> bytes);

    // Whether a non-finite real was written as null: no reader accepts that
    // null, so a router may rather drop the message than forward it.
    bool wrote_non_finite() const { return wrote_non_finite_; }

private:
    std::string& out_;
    bool wrote_non_finite_ = false;
};

}  // namespace ov::proto
