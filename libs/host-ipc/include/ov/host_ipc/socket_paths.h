// Where the daemon serves its two local sockets. The directory and the file
// names are separate so that tests (and the daemon's own set-up) can put the
// same names in another folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace ov::host_ipc {

inline constexpr std::string_view kSocketDir = "/Library/Application Support/Orvendal/run";
inline constexpr std::string_view kAgentSocketName = "agent.sock";
inline constexpr std::string_view kUiSocketName = "ui.sock";

// `dir` joined with "agent.sock" / "ui.sock".
std::filesystem::path socket_path_agent(const std::filesystem::path& dir = kSocketDir);
std::filesystem::path socket_path_ui(const std::filesystem::path& dir = kSocketDir);

}  // namespace ov::host_ipc
