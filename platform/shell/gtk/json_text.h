// A JSON string literal for a text, for the bridge's answer envelope.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace ov::platform::shell::gtk {

// Works byte by byte: bytes of multi-byte UTF-8 sequences pass through unchanged, so the result is
// valid JSON only when the text is valid UTF-8.
inline std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace ov::platform::shell::gtk
