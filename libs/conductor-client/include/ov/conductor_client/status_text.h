// How HTTP statuses are shown in the error texts the web page and the logs
// receive: "401 Unauthorized", "599 <unknown status code>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::conductor_client {

// The standard reason phrase of a status code (RFC 9110, and the IANA
// registry for the codes defined elsewhere), or none.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// The three-digit code, a blank and the reason phrase, or
// "<unknown status code>" for a code without one.
std::string status_line(std::uint16_t status);

}  // namespace ov::conductor_client
