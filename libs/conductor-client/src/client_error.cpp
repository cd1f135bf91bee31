#include "ov/conductor_client/client_error.h"

#include "ov/conductor_client/status_text.h"

namespace ov::conductor_client {

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[(c >> 4) & 0xF];
                    out += kHex[c & 0xF];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string ClientError::to_string() const {
    switch (kind_) {
        case Kind::transport: return "transport: " + text_;
        case Kind::http: return status_line(status_) + ": " + text_;
        case Kind::decode: return "decode: " + text_;
    }
    return text_;
}

std::string ClientError::debug_string() const {
    switch (kind_) {
        case Kind::transport: return "Transport(" + quoted(text_) + ")";
        case Kind::http:
            return "Http { status: " + std::to_string(status_) + ", message: " + quoted(text_) + " }";
        case Kind::decode: return "Decode(" + quoted(text_) + ")";
    }
    return text_;
}

ov::Error ClientError::to_error() const {
    if (kind_ == Kind::transport) return ov::Error(text_).context(to_string());
    return ov::Error(to_string());
}

}  // namespace ov::conductor_client
