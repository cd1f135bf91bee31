#include "ov/host_ipc/socket_paths.h"

namespace ov::host_ipc {

std::filesystem::path socket_path_agent(const std::filesystem::path& dir) { return dir / kAgentSocketName; }
std::filesystem::path socket_path_ui(const std::filesystem::path& dir) { return dir / kUiSocketName; }

}  // namespace ov::host_ipc
