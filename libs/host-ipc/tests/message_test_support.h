// Helpers shared by the link-message tests.
#pragma once

#include <string>

namespace ov::host_ipc::test {

// Cuts the " at line L column C" suffix off a reader error.
inline std::string without_position(const std::string& text) {
    auto at = text.rfind(" at line ");
    return at == std::string::npos ? text : text.substr(0, at);
}

}  // namespace ov::host_ipc::test
