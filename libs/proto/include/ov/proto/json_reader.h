// Strict single-pass JSON pull reader.
//
// The reader walks the text once, hands out keys and strings as views into the
// input where no escape forces a copy, and never builds a tree. It is the only
// JSON parser of the message model: the field mapping in json.h drives it, and
// a custom codec (see json_schema.h) may drive it directly.
//
// Every operation returns false on failure; the reader then holds the error
// text and its position, and nothing further should be read. error_text() gives
// the text with the " at line L column C" suffix (both from 1, columns count
// bytes). Where the position stands:
//   - syntax errors: at the offending character, or one past the last
//     character when the input ended too early;
//   - errors about a value (wrong type, out of range, unknown variant, bad
//     base64, wrong length): at the last character of that value;
//   - errors about an object as a whole (missing field): at its closing brace;
//     a duplicate field: at the ":" after the repeated key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ov::proto {

// The JSON type of a value, told from its first character.
enum class ValueKind : std::uint8_t { null, boolean, number, string, array, object };

// A JSON number as the reader classifies it: a non-negative integer that fits
// u64, a negative integer that fits i64, or anything else as f64 (fractions,
// exponents, "-0", integers beyond 64 bits).
struct Number {
    enum class Kind : std::uint8_t { u64, i64, f64 };
    Kind kind = Kind::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;

    // The value as the found part of an error text: "integer `5`",
    // "floating point `1.5`".
    std::string describe() const;
};

class Reader {
public:
    // Arrays and objects nested deeper than this fail.
    static constexpr int kMaxDepth = 128;

    explicit Reader(std::string_view text) noexcept
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // ---- inspection -----------------------------------------------------

    // Skips white space and tells the kind of the next value without
    // consuming it. Fails at the end of the input or at a character that
    // starts no value.
    bool peek(ValueKind& kind);

    // ---- scalars ----------------------------------------------------------
    // Each fails with the invalid-type text naming `expected` when the next
    // value is of another JSON type (and consumes that value).

    // Consumes a null if one comes next; was_null tells whether it did.
    bool try_null(bool& was_null);
    bool read_bool(bool& out, std::string_view expected = "a boolean");
    // With beyond_range_is_infinite, a real too large for an f64 reads as
    // an infinity (the f32 rule) instead of failing "number out of range".
    bool read_number(Number& out, std::string_view expected, bool beyond_range_is_infinite = false);
    // The view stays valid until the next read; it points into the input or
    // into the reader's scratch buffer.
    bool read_string_view(std::string_view& out, std::string_view expected = "a string");
    bool read_string(std::string& out, std::string_view expected = "a string");

    // ---- containers -------------------------------------------------------

    // Consumes "[" (or fails with the invalid-type text naming `expected`).
    bool begin_array(std::string_view expected);
    // Steps to the next element: more is false once "]" was consumed.
    // `first` must be true before the first call and is kept by the reader.
    bool next_element(bool& first, bool& more);

    // Consumes "{" (or fails with the invalid-type text naming `expected`).
    bool begin_object(std::string_view expected);
    // Reads the next key and its ":"; more is false once "}" was consumed.
    // The key view is valid until the next read.
    bool next_key(bool& first, bool& more, std::string_view& key);

    // Consumes one value of any kind, checking its syntax and depth.
    bool skip_value();

    // After the top-level value: nothing but white space may follow.
    bool finish();

    // ---- failure ----------------------------------------------------------

    // Fails with `message` at the last consumed character.
    bool fail(std::string message);
    // Fails with `message` at byte offset `offset` of the input.
    bool fail_at(std::size_t offset, std::string message);
    // Consumes the next value and fails with
    // "invalid type: {found}, expected {expected}".
    bool fail_invalid_type(std::string_view expected);
    // Fails with "invalid value: {found}, expected {expected}" for a number
    // that was just read.
    bool fail_invalid_value(const Number& found, std::string_view expected);
    // "invalid type: {found}, expected {expected}" for a value already read,
    // described by `found` ("null", "string \"x\"", "sequence", ...).
    bool fail_found(std::string_view found, std::string_view expected);

    bool failed() const { return failed_; }
    // The error text with its position suffix.
    std::string error_text() const;
    // The error text alone.
    const std::string& error_message() const { return error_; }

    // ---- look-ahead -------------------------------------------------------
    // A tagged enumeration whose tag is not the first key is read twice: once
    // to find the tag, then again from the mark.
    struct Mark {
        const char* p;
        int depth;
    };
    Mark mark() const { return {p_, depth_}; }
    void reset(Mark m) {
        p_ = m.p;
        depth_ = m.depth;
    }

    // Byte offset of the next unread character.
    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

private:
    static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    void skip_ws() {
        while (p_ != end_ && is_ws(*p_)) ++p_;
    }
    bool syntax(const char* at, const char* message);
    // The separator or closing bracket before the next list element or key.
    bool next_member(char close, const char* eof_text, const char* separator_text, bool& first, bool& more);
    bool parse_number(Number& out, bool beyond_range_is_infinite = false);
    // Parses the string whose opening quote is at p_. With a view, a string
    // without escapes is handed out in place; validate_only checks and drops.
    bool parse_string(std::string_view* out, bool validate_only);
    bool parse_literal(const char* rest, std::size_t len);
    bool enter(const char* at);
    bool skip_container();
    // Consumes the next value and returns its found text for an error.
    bool describe_next(std::string& found);
    std::size_t last_offset() const { return p_ == begin_ ? 0 : static_cast<std::size_t>(p_ - begin_ - 1); }

    const char* begin_;
    const char* p_;
    const char* end_;
    int depth_ = 0;
    bool failed_ = false;
    std::size_t error_offset_ = 0;
    std::string error_;
    std::string scratch_;
};

// Rust-style debug quoting of a text for error messages: "string \"a\\n\"".
std::string quote_for_error(std::string_view text);

}  // namespace ov::proto
