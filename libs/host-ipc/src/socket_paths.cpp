/*
 * Works out where the daemon's sockets live: a system folder, its run subfolder, and one file name
 * for each socket.
 */
#include "ov/host_ipc/socket_paths.h"

#include <cstdlib>

namespace ov::host_ipc {

std::filesystem::path system_dir() {
    const char* value = std::getenv("OV_SYSTEM_DIR");
    // An empty variable counts as unset; the null test must come first because the second test
    // dereferences the pointer.
    if (value != nullptr && *value != '\0') return value;
    return std::filesystem::path(kSystemDir);
}

std::filesystem::path socket_dir() { return system_dir() / "run"; }

std::filesystem::path socket_path_agent(const std::filesystem::path& dir) { return dir / kAgentSocketName; }
std::filesystem::path socket_path_ui(const std::filesystem::path& dir) { return dir / kUiSocketName; }

}  // namespace ov::host_ipc
