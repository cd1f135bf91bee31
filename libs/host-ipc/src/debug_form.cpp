#include "debug_form.h"

#include <cstdio>

namespace ov::host_ipc::detail {

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

DebugForm& DebugForm::raw(std::string_view name, std::string_view value) {
    out_ += any_ ? ", " : " { ";
    any_ = true;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
}

std::string DebugForm::finish() {
    std::string out = out_;
    if (any_) out += " }";
    return out;
}

}  // namespace ov::host_ipc::detail
