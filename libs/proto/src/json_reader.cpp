/*
 * Reads JSON text on demand: the caller asks for the value it expects, and one cursor moves
 * forward through the input without building a tree. A container is opened with begin_array or
 * begin_object, then next_element or next_key is called before each value until it reports no
 * more, and finish closes the document. Calls return false on failure, and the first error
 * recorded is the one kept. A value of the wrong type is read to its end so that the message can
 * describe it. Strings share one scratch buffer, and open containers share one depth counter.
 */
#include "ov/proto/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "utf8.h"

namespace ov::proto {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate; parse_string sees to both. U+20AC, for
// example, becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

using detail::utf8_sequence_length;

// Rust's Display of an f64 as serde prints it in error texts: the shortest
// round-trip digits, written out in plain decimal notation (zeros standing in
// for the digits beyond them), with ".0" when there is no fraction.
std::string float_for_error(double v) {
    // NaN and infinity must leave here, because their text has no exponent for the code below to
    // split off.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    // The exponent has a sign, as in `e+20`, which stoi accepts.
    const int exp = std::stoi(std::string(sci.substr(e + 1)));
    if (exp >= 0) {
        const auto int_len = static_cast<std::size_t>(exp) + 1;
        // 1e20 has the single digit `1` and int_len 21, so 20 zeros are added before ".0".
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            // 12.5 arrives as `1.25e+01`: digits `125` and int_len 2 give `12.5`.
            out.append(digits, 0, int_len);
            out.push_back('.');
            out.append(digits, int_len);
        }
    } else {
        out += "0.";
        // 0.00125 arrives as `1.25e-03`, so two zeros go between the point and the digits.
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

constexpr const char* kControlInString = "control character (\\u0000-\\u001F) found while parsing a string";

}  // namespace

// kind says which of u, i and f holds the number; parse_number fills only that one.
std::string Number::describe() const {
    switch (kind) {
        case Kind::u64:
            return "integer `" + std::to_string(u) + "`";
        case Kind::i64:
            return "integer `" + std::to_string(i) + "`";
        case Kind::f64:
            break;
    }
    return "floating point `" + float_for_error(f) + "`";
}

std::string quote_for_error(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                    out.push_back('}');
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

// ---- failure ---------------------------------------------------------------

bool Reader::syntax(const char* at, const char* message) {
    // A later failure must not replace the first, which is nearest the cause. The result is false
    // in either case, so callers can return this call directly.
    if (failed_) return false;
    failed_ = true;
    error_offset_ = static_cast<std::size_t>(at - begin_);
    error_ = message;
    return false;
}

bool Reader::fail(std::string message) { return fail_at(last_offset(), std::move(message)); }

bool Reader::fail_at(std::size_t offset, std::string message) {
    if (failed_) return false;
    failed_ = true;
    error_offset_ = offset;
    error_ = std::move(message);
    return false;
}

bool Reader::fail_found(std::string_view found, std::string_view expected) {
    std::string message = "invalid type: ";
    message.append(found);
    message.append(", expected ");
    message.append(expected);
    return fail(std::move(message));
}

// When the value is itself malformed or the input ends, describe_next has already recorded that
// error, and it stands instead of the type mismatch.
bool Reader::fail_invalid_type(std::string_view expected) {
    std::string found;
    if (!describe_next(found)) return false;
    return fail_found(found, expected);
}

bool Reader::fail_invalid_value(const Number& found, std::string_view expected) {
    std::string message = "invalid value: ";
    message += found.describe();
    message.append(", expected ");
    message.append(expected);
    return fail(std::move(message));
}

std::string Reader::error_text() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t size = static_cast<std::size_t>(end_ - begin_);
    const std::size_t off = error_offset_ < size ? error_offset_ : size;
    for (std::size_t i = 0; i < off; ++i) {
        if (begin_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return error_ + " at line " + std::to_string(line) + " column " + std::to_string(off - line_start + 1);
}

// ---- values ----------------------------------------------------------------

bool Reader::peek(ValueKind& kind) {
    skip_ws();
    if (p_ == end_) return syntax(p_, "EOF while parsing a value");
    switch (*p_) {
        case '"': kind = ValueKind::string; return true;
        case '{': kind = ValueKind::object; return true;
        case '[': kind = ValueKind::array; return true;
        case 't':
        case 'f': kind = ValueKind::boolean; return true;
        case 'n': kind = ValueKind::null; return true;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            kind = ValueKind::number;
            return true;
        default:
            return syntax(p_, "expected value");
    }
}

bool Reader::parse_literal(const char* lit, std::size_t len) {
    // Starts at 1 because the callers have already matched the first character. The cursor moves
    // only after the whole literal matches.
    for (std::size_t i = 1; i < len; ++i) {
        if (p_ + i == end_) return syntax(end_, "EOF while parsing a value");
        if (p_[i] != lit[i]) return syntax(p_ + i, "expected ident");
    }
    p_ += len;
    return true;
}

// Consumes a null and nothing else but whitespace. With was_null false, the caller goes on to read
// the value, and that read reports an end of input.
bool Reader::try_null(bool& was_null) {
    skip_ws();
    if (p_ != end_ && *p_ == 'n') {
        was_null = true;
        return parse_literal("null", 4);
    }
    was_null = false;
    return true;
}

// out is set before the rest of the literal is checked, so it means something only when the result
// is true.
bool Reader::read_bool(bool& out, std::string_view expected) {
    skip_ws();
    if (p_ != end_) {
        if (*p_ == 't') {
            out = true;
            return parse_literal("true", 4);
        }
        if (*p_ == 'f') {
            out = false;
            return parse_literal("false", 5);
        }
    }
    return fail_invalid_type(expected);
}

bool Reader::read_number(Number& out, std::string_view expected, bool beyond_range_is_infinite) {
    skip_ws();
    if (p_ != end_ && (is_digit(*p_) || *p_ == '-')) return parse_number(out, beyond_range_is_infinite);
    return fail_invalid_type(expected);
}

// The cursor must stand on a digit or a minus sign; the callers check this, and the first
// character is read without an end test.
bool Reader::parse_number(Number& out, bool beyond_range_is_infinite) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) {
        ++p_;
        if (p_ == end_) return syntax(p_, "EOF while parsing a value");
        if (!is_digit(*p_)) return syntax(p_, "invalid number");
    }
    std::uint64_t mag = 0;
    bool is_float = false;
    if (*p_ == '0') {
        ++p_;
        // JSON allows no leading zeros, so `01` is an error while `0`, `0.5` and `0e1` go on.
        if (p_ != end_ && is_digit(*p_)) return syntax(p_, "invalid number");
    } else {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        while (p_ != end_ && is_digit(*p_)) {
            const auto d = static_cast<std::uint64_t>(*p_ - '0');
            // The test comes before the multiplication, so mag never wraps. 18446744073709551615
            // still fits, as its last step compares 1844674407370955161 with the same limit; with
            // a final 6 the limit is one lower and the number becomes a real.
            if (mag > (kMax - d) / 10) is_float = true;  // beyond 64 bits: read as a real
            else mag = mag * 10 + d;
            ++p_;
        }
    }
    if (p_ != end_ && *p_ == '.') {
        ++p_;
        if (p_ == end_) return syntax(p_, "EOF while parsing a value");
        if (!is_digit(*p_)) return syntax(p_, "invalid number");
        while (p_ != end_ && is_digit(*p_)) ++p_;
        // A point or an exponent makes the number a real even when its value is whole, so `1.0`
        // and `1e2` are not integers.
        is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_) return syntax(p_, "EOF while parsing a value");
        if (!is_digit(*p_)) return syntax(p_, "invalid number");
        while (p_ != end_ && is_digit(*p_)) ++p_;
        is_float = true;
    }
    if (!is_float) {
        if (!negative) {
            out.kind = Number::Kind::u64;
            out.u = mag;
            return true;
        }
        // "-0" is a real, as serde_json reads it.
        if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
            out.kind = Number::Kind::i64;
            // The magnitude 2^63 has no positive int64 to negate, so the minimum is given
            // directly. Anything further below zero falls through to the real branch.
            out.i = mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(mag);
            return true;
        }
    }
    out.kind = Number::Kind::f64;
    // Converts from the first character, sign included. The grammar has been checked above, so the
    // only error handled is the range, and in that case f is not written.
    auto [ptr, ec] = std::from_chars(start, p_, out.f);
    if (ec == std::errc::result_out_of_range) {
        // Either beyond the f64 range or too small to tell from zero. The
        // decimal exponent of the first significant digit decides which.
        const char* q = start + (negative ? 1 : 0);
        // Counts the exponent as if the number were written 0.d × 10^exp10, with d starting at the
        // first non-zero digit. `1e400` gives 1 + 400 = 401, too large; `1e-400` gives 1 - 400 =
        // -399, too small.
        long long exp10 = 0;
        bool seen_digit = false;
        bool in_fraction = false;
        for (; q != p_ && *q != 'e' && *q != 'E'; ++q) {
            if (*q == '.') {
                in_fraction = true;
                continue;
            }
            if (!seen_digit && *q == '0') {
                // Each zero between the point and the first significant digit lowers the exponent:
                // `0.001` gives -2.
                if (in_fraction) --exp10;
                continue;
            }
            if (!seen_digit) seen_digit = true;
            if (!in_fraction) ++exp10;
        }
        if (q != p_) {
            long long e = 0;
            const bool neg_exp = q + 1 != p_ && q[1] == '-';
            // Stops adding digits once e reaches 100000, so a very long exponent cannot overflow
            // it.
            for (const char* d = q + 1; d != p_; ++d)
                if (is_digit(*d) && e < 100000) e = e * 10 + (*d - '0');
            exp10 += neg_exp ? -e : e;
        }
        if (seen_digit && exp10 > 0 && beyond_range_is_infinite) {
            out.f = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            return true;
        }
        // Points at the last character of the number, since the cursor is already past it.
        if (seen_digit && exp10 > 0) return fail_at(static_cast<std::size_t>(p_ - begin_ - 1), "number out of range");
        // Too small for a double counts as zero, not as an error, and keeps its sign.
        out.f = negative ? -0.0 : 0.0;
    }
    return true;
}

// The cursor must stand on the opening quote. Text without escapes is returned as a view straight
// into the input; from the first backslash on it is decoded into scratch_. With validate_only the
// same checks run but nothing is stored.
bool Reader::parse_string(std::string_view* out, bool validate_only) {
    ++p_;  // opening quote
    const char* start = p_;
    while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            if (out) *out = std::string_view(start, static_cast<std::size_t>(p_ - start));
            ++p_;
            return true;
        }
        if (c == '\\') break;
        // Raw control characters are not allowed in JSON strings; they must be written as escapes.
        if (c < 0x20) return syntax(p_, kControlInString);
        if (c >= 0x80) {
            // A length of 0 means the bytes here are no valid UTF-8 sequence. Otherwise the whole
            // sequence is stepped over at once.
            const std::size_t n = utf8_sequence_length(p_, end_);
            if (n == 0) return syntax(p_, "invalid unicode code point");
            p_ += n;
            continue;
        }
        ++p_;
    }
    if (p_ == end_) return syntax(p_, "EOF while parsing a string");

    // Escapes: decode into the scratch buffer.
    std::string& buf = scratch_;
    // Keeps the plain text already passed before the first backslash. assign also drops what an
    // earlier string left in the buffer.
    if (!validate_only) buf.assign(start, p_);
    auto read_hex4 = [&](std::uint32_t& v) {
        v = 0;
        for (int i = 0; i < 4; ++i) {
            if (p_ == end_) return syntax(p_, "EOF while parsing a string");
            const int h = hex_value(*p_);
            if (h < 0) return syntax(p_, "invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
            ++p_;
        }
        return true;
    };
    for (;;) {
        // Plain characters between escapes are gathered as a run and appended in one go.
        const char* run = p_;
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c >= 0x80) {
                const std::size_t n = utf8_sequence_length(p_, end_);
                if (n == 0) return syntax(p_, "invalid unicode code point");
                p_ += n;
            } else {
                ++p_;
            }
        }
        if (!validate_only) buf.append(run, p_);
        if (p_ == end_) return syntax(p_, "EOF while parsing a string");
        const char c = *p_;
        if (c == '"') {
            ++p_;
            // This view points into scratch_, so the next string decoded there overwrites it.
            if (out) *out = buf;
            return true;
        }
        if (c != '\\') return syntax(p_, kControlInString);
        ++p_;
        if (p_ == end_) return syntax(p_, "EOF while parsing a string");
        char decoded;
        switch (*p_) {
            case '"': decoded = '"'; break;
            case '\\': decoded = '\\'; break;
            case '/': decoded = '/'; break;
            case 'b': decoded = '\b'; break;
            case 'f': decoded = '\f'; break;
            case 'n': decoded = '\n'; break;
            case 'r': decoded = '\r'; break;
            case 't': decoded = '\t'; break;
            case 'u': {
                ++p_;
                std::uint32_t cp;
                if (!read_hex4(cp)) return false;
                // A low surrogate cannot come first. The cursor is past the four digits, so the
                // error points at the last of them.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax(p_ - 1, "lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (p_ == end_) return syntax(p_, "EOF while parsing a string");
                    if (*p_ != '\\') return syntax(p_, "unexpected end of hex escape");
                    ++p_;
                    if (p_ == end_) return syntax(p_, "EOF while parsing a string");
                    if (*p_ != 'u') return syntax(p_, "unexpected end of hex escape");
                    ++p_;
                    std::uint32_t low;
                    if (!read_hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return syntax(p_ - 1, "lone leading surrogate in hex escape");
                    // Joins the two halves: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (!validate_only) append_utf8(buf, cp);
                // read_hex4 has already moved past the last digit, so the step at the loop's end
                // must be skipped.
                continue;
            }
            default:
                return syntax(p_, "invalid escape");
        }
        if (!validate_only) buf.push_back(decoded);
        ++p_;
    }
}

// The view may point into the input or into scratch_; use or copy it before reading another
// string.
bool Reader::read_string_view(std::string_view& out, std::string_view expected) {
    skip_ws();
    if (p_ != end_ && *p_ == '"') return parse_string(&out, false);
    return fail_invalid_type(expected);
}

bool Reader::read_string(std::string& out, std::string_view expected) {
    std::string_view v;
    if (!read_string_view(v, expected)) return false;
    out.assign(v.data(), v.size());
    return true;
}

// ---- containers --------------------------------------------------------------

bool Reader::enter(const char* at) {
    // Limits how deep containers may nest, which also bounds the recursion of skip_value and
    // skip_container. The count goes down again when next_member meets the closing bracket.
    if (++depth_ > kMaxDepth) return syntax(at, "recursion limit exceeded");
    return true;
}

bool Reader::begin_array(std::string_view expected) {
    skip_ws();
    if (p_ != end_ && *p_ == '[') {
        if (!enter(p_)) return false;
        ++p_;
        return true;
    }
    return fail_invalid_type(expected);
}

// Shared step of arrays and objects. The caller starts with first set to true and calls again
// after each complete value. When more comes back true, the cursor stands on the first character
// of the next value or key, not at the end of input; when false, the container is closed.
bool Reader::next_member(char close, const char* eof_text, const char* separator_text, bool& first,
                         bool& more) {
    skip_ws();
    if (p_ == end_) return syntax(p_, eof_text);
    if (*p_ == close) {
        ++p_;
        --depth_;
        more = false;
        return true;
    }
    if (first) {
        first = false;
    } else {
        if (*p_ != ',') return syntax(p_, separator_text);
        ++p_;
        skip_ws();
        if (p_ == end_) return syntax(p_, "EOF while parsing a value");
        // Catches `[1,]`: after a comma another member has to follow.
        if (*p_ == close) return syntax(p_, "trailing comma");
    }
    more = true;
    return true;
}

bool Reader::next_element(bool& first, bool& more) {
    return next_member(']', "EOF while parsing a list", "expected `,` or `]`", first, more);
}

bool Reader::begin_object(std::string_view expected) {
    skip_ws();
    if (p_ != end_ && *p_ == '{') {
        if (!enter(p_)) return false;
        ++p_;
        return true;
    }
    return fail_invalid_type(expected);
}

bool Reader::next_key(bool& first, bool& more, std::string_view& key) {
    if (!next_member('}', "EOF while parsing an object", "expected `,` or `}`", first, more)) return false;
    if (!more) return true;
    // The cursor can be read without an end test, because next_member has just checked it.
    if (*p_ != '"') return syntax(p_, "key must be a string");
    // The key may lie in scratch_, so the caller must match or copy it before reading the value,
    // which can overwrite it.
    if (!parse_string(&key, false)) return false;
    skip_ws();
    if (p_ == end_) return syntax(p_, "EOF while parsing an object");
    if (*p_ != ':') return syntax(p_, "expected `:`");
    ++p_;
    more = true;
    return true;
}

// Calls skip_value for each member, which comes back here for nested containers. Keys are parsed
// in full and may use scratch_.
bool Reader::skip_container() {
    const bool is_array = *p_ == '[';
    if (!enter(p_)) return false;
    ++p_;
    bool first = true;
    bool more;
    if (is_array) {
        for (;;) {
            if (!next_element(first, more)) return false;
            if (!more) return true;
            if (!skip_value()) return false;
        }
    }
    std::string_view key;
    for (;;) {
        if (!next_key(first, more, key)) return false;
        if (!more) return true;
        if (!skip_value()) return false;
    }
}

// Skipping still checks the syntax, so a malformed value fails even when nobody wants its content.
bool Reader::skip_value() {
    ValueKind kind;
    if (!peek(kind)) return false;
    switch (kind) {
        case ValueKind::null:
            return parse_literal("null", 4);
        case ValueKind::boolean:
            return *p_ == 't' ? parse_literal("true", 4) : parse_literal("false", 5);
        case ValueKind::number: {
            Number n;
            return parse_number(n);
        }
        case ValueKind::string:
            return parse_string(nullptr, true);
        case ValueKind::array:
        case ValueKind::object:
            return skip_container();
    }
    return false;
}

// Consumes the value it describes. Containers are named by one word but still read to their end,
// so a syntax error inside them wins over the type error.
bool Reader::describe_next(std::string& found) {
    ValueKind kind;
    if (!peek(kind)) return false;
    switch (kind) {
        case ValueKind::null:
            found = "null";
            return parse_literal("null", 4);
        case ValueKind::boolean:
            if (*p_ == 't') {
                found = "boolean `true`";
                return parse_literal("true", 4);
            }
            found = "boolean `false`";
            return parse_literal("false", 5);
        case ValueKind::number: {
            Number n;
            if (!parse_number(n)) return false;
            found = n.describe();
            return true;
        }
        case ValueKind::string: {
            std::string_view v;
            if (!parse_string(&v, false)) return false;
            found = "string " + quote_for_error(v);
            return true;
        }
        case ValueKind::array:
            found = "sequence";
            return skip_container();
        case ValueKind::object:
            found = "map";
            return skip_container();
    }
    return false;
}

// Call this after the top-level value: only whitespace may follow, so `1 2` fails at the `2`.
bool Reader::finish() {
    skip_ws();
    if (p_ != end_) return syntax(p_, "trailing characters");
    return true;
}

}  // namespace ov::proto
