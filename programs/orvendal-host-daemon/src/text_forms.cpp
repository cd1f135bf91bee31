/*
 * Formats optional strings and errors as text, and brings the accepted UUID spellings to a form
 * that Uuid::parse takes.
 */
#include "text_forms.h"

#include <cctype>

namespace ov::host_daemon {

std::string optional_text(const std::optional<std::string>& value) {
    if (!value) return "None";
    std::string out = "Some(\"";
    for (char c : *value) {
        // Only quotes and backslashes are escaped: a"b gives Some("a\"b"), and a line break passes
        // through unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += "\")";
    return out;
}

std::string outer_text(const Error& error) {
    auto chain = error.chain();
    return chain.empty() ? error.cause() : chain.front();
}

}  // namespace ov::host_daemon

namespace ov::host_daemon {

std::optional<conductor_client::Uuid> parse_uuid_any_form(std::string_view text) {
    constexpr std::string_view kUrn = "urn:uuid:";
    if (text.size() > kUrn.size()) {
        bool urn = true;
        for (std::size_t i = 0; i < kUrn.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(text[i])) != kUrn[i]) urn = false;
        if (urn) text.remove_prefix(kUrn.size());
    }
    // 38 is the 36-character hyphenated form plus two braces.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() == 32) {
        std::string hyphenated;
        for (std::size_t i = 0; i < 32; ++i) {
            // Hyphens before digits 8, 12, 16 and 20 yield groups of 8-4-4-4-12; whether the
            // characters are hexadecimal is left to parse().
            if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated += '-';
            hyphenated += text[i];
        }
        return conductor_client::Uuid::parse(hyphenated);
    }
    return conductor_client::Uuid::parse(text);
}

}  // namespace ov::host_daemon
