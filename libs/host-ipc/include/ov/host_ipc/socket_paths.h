// Where the daemon serves its two local sockets. The directory and the file
// names are separate so that tests (and the daemon's own set-up) can put the
// same names in another folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace ov::host_ipc {

inline constexpr std::string_view kSystemDir = "/Library/Application Support/Orvendal";
inline constexpr std::string_view kSocketDir = "/Library/Application Support/Orvendal/run";
inline constexpr std::string_view kAgentSocketName = "agent.sock";
inline constexpr std::string_view kUiSocketName = "ui.sock";

// The system folder that the three programs share: `OV_SYSTEM_DIR` when it
// is set and not empty, else "/Library/Application Support/Orvendal". Tests
// and installs without that folder move it; nothing else changes with it.
std::filesystem::path system_dir();
// The run folder that holds both sockets: the system folder joined with "run".
std::filesystem::path socket_dir();

// `dir` joined with "agent.sock" / "ui.sock".
std::filesystem::path socket_path_agent(const std::filesystem::path& dir = kSocketDir);
std::filesystem::path socket_path_ui(const std::filesystem::path& dir = kSocketDir);

}  // namespace ov::host_ipc
