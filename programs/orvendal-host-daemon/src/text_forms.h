// How the daemon shows values in its log lines and replies.
#pragma once

#include <optional>
#include <string>

#include "ov/base/error.h"

namespace ov::host_daemon {

// Some("text") or None.
std::string optional_text(const std::optional<std::string>& value);

// The error's outermost text, without the chain of causes under it.
std::string outer_text(const Error& error);

}  // namespace ov::host_daemon

#include <string_view>

#include "ov/conductor_client/uuid.h"

namespace ov::host_daemon {

// A UUID in any of its text forms: 32 hexadecimal digits, the hyphenated
// 8-4-4-4-12 form, that form in braces, or "urn:uuid:" and that form.
std::optional<conductor_client::Uuid> parse_uuid_any_form(std::string_view text);

}  // namespace ov::host_daemon
