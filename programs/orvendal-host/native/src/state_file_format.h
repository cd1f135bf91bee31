// The bytes of "state.json": five keys, always all five, indented by two
// blanks, no line feed after the closing brace.
#pragma once

#include <string>
#include <string_view>

#include "ov/base/error.h"
#include "ov/host_lib/state.h"

namespace ov::host_lib::detail {

std::string state_file_text(const Persisted& record);
// The five saved fields; every other field none. The error is the JSON
// reader's text.
Result<Persisted> parse_state_file(std::string_view text);

}  // namespace ov::host_lib::detail
