#include "ov/proto/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "utf8.h"

namespace ov::proto {
namespace {

// What a byte of a string asks of the writer: nothing, an escape, or (a
// byte of a non-ASCII character) a check that the character is well formed.
enum ByteClass : std::uint8_t { kPlain, kEscape, kNonAscii };

constexpr std::array<std::uint8_t, 256> make_byte_classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
    t['"'] = kEscape;
    t['\\'] = kEscape;
    for (int c = 0x80; c < 0x100; ++c) t[c] = kNonAscii;
    return t;
}
constexpr std::array<std::uint8_t, 256> kByteClass = make_byte_classes();

using detail::utf8_span;

// to_chars writes exponents as "e+20" / "e-07"; JSON readers take that, but
// the peers' writers say "e20" / "e-7", and a real without fraction or
// exponent gets ".0" so that it still reads as a real.
void append_real(std::string& out, char* buf, char* end) {
    char* e = buf;
    bool has_point = false;
    while (e != end && *e != 'e') has_point |= *e++ == '.';
    if (e == end) {
        out.append(buf, end);
        if (!has_point) out.append(".0", 2);
        return;
    }
    out.append(buf, e + 1);
    char* q = e + 1;
    if (*q == '+') {
        ++q;
    } else if (*q == '-') {
        out.push_back('-');
        ++q;
    }
    while (q + 1 < end && *q == '0') ++q;
    out.append(q, end);
}

}  // namespace

void Writer::u64(std::uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
}

void Writer::i64(std::int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
}

void Writer::f32(float v) {
    if (!std::isfinite(v)) {
        wrote_non_finite_ = true;
        null();
        return;
    }
    char buf[48];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    append_real(out_, buf, end);
}

void Writer::f64(double v) {
    if (!std::isfinite(v)) {
        wrote_non_finite_ = true;
        null();
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    append_real(out_, buf, end);
}

void Writer::string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    const char* run = text.data();
    const char* const end = run + text.size();
    for (const char* s = run; s != end; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        const std::uint8_t cls = kByteClass[c];
        if (cls == kPlain) continue;
        if (cls == kNonAscii) {
            // Texts from the host (file names, clipboard, device names) need
            // not be UTF-8, and every reader refuses a document that is not:
            // each ill-formed sequence becomes U+FFFD so the message still
            // gets through.
            bool valid;
            const std::size_t n = utf8_span(s, end, valid);
            if (!valid) {
                out_.append(run, s);
                out_.append("\xEF\xBF\xBD", 3);
                run = s + n;
            }
            s += n - 1;
            continue;
        }
        out_.append(run, s);
        run = s + 1;
        switch (c) {
            case '"': out_.append("\\\"", 2); break;
            case '\\': out_.append("\\\\", 2); break;
            case '\b': out_.append("\\b", 2); break;
            case '\f': out_.append("\\f", 2); break;
            case '\n': out_.append("\\n", 2); break;
            case '\r': out_.append("\\r", 2); break;
            case '\t': out_.append("\\t", 2); break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out_.append(esc, 6);
            }
        }
    }
    out_.append(run, end);
    out_.push_back('"');
}

void Writer::byte_array(std::span<const std::uint8_t> bytes) {
    // At most four characters per byte ("255,"): one allocation, filled raw
    // and trimmed to what was written.
    const std::size_t start = out_.size();
    out_.resize_and_overwrite(start + 2 + bytes.size() * 4, [&](char* buf, std::size_t) {
        char* p = buf + start;
        *p++ = '[';
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i) *p++ = ',';
            const unsigned v = bytes[i];
            if (v >= 100) {
                *p++ = static_cast<char>('0' + v / 100);
                *p++ = static_cast<char>('0' + v / 10 % 10);
            } else if (v >= 10) {
                *p++ = static_cast<char>('0' + v / 10);
            }
            *p++ = static_cast<char>('0' + v % 10);
        }
        *p++ = ']';
        return static_cast<std::size_t>(p - buf);
    });
}

}  // namespace ov::proto
