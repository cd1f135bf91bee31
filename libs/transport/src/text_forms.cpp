#include "text_forms.h"

#include <cstdio>

namespace ov::transport::detail {

namespace {

std::string unicode_escape(unsigned code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    return buf;
}

// Escapes shared by both forms; nullopt-like empty result means "as is".
std::string escape_common(unsigned char c) {
    switch (c) {
        case '\t': return "\\t";
        case '\r': return "\\r";
        case '\n': return "\\n";
        case '\\': return "\\\\";
        case '\0': return "\\0";
        default: break;
    }
    if (c < 0x20 || c == 0x7f) return unicode_escape(c);
    return {};
}

}  // namespace

std::string debug_char(unsigned char byte) {
    std::string body;
    if (byte == '\'') {
        body = "\\'";
    } else if (auto e = escape_common(byte); !e.empty()) {
        body = e;
    } else if (byte < 0x80) {
        body = std::string(1, static_cast<char>(byte));
    } else if (byte <= 0xa0 || byte == 0xad) {
        // C1 controls, the no-break space and the soft hyphen do not print.
        body = unicode_escape(byte);
    } else {
        // The Latin-1 code point, written as UTF-8.
        body += static_cast<char>(0xc0 | (byte >> 6));
        body += static_cast<char>(0x80 | (byte & 0x3f));
    }
    return "'" + body + "'";
}

std::string debug_str(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"') {
            out += "\\\"";
        } else if (auto e = escape_common(c); !e.empty()) {
            out += e;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace ov::transport::detail
