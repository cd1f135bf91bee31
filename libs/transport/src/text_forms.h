// Diagnostic quoting of values in error texts: characters in single quotes,
// texts in double quotes, with control characters escaped.
#pragma once

#include <string>
#include <string_view>

namespace ov::transport::detail {

// A byte shown as the character of the same code point: 'g', '\n', '\u{80}'.
std::string debug_char(unsigned char byte);
// A text in double quotes with quotes, backslashes and controls escaped.
std::string debug_str(std::string_view text);

}  // namespace ov::transport::detail
