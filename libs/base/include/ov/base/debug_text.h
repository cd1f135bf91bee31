// The diagnostic form of a text, as error and log texts show inserted values
// in their "{:?}" places: in double quotes, with quote, backslash and control
// characters escaped ("\n", "\0", "\u{1b}").
#pragma once

#include <string>
#include <string_view>

namespace ov {

std::string debug_quoted(std::string_view text);

}  // namespace ov
