#include "ov/host_lib/app_handle.h"

namespace ov::host_lib {

std::optional<std::filesystem::path> default_config_dir(const platform::machine::MachineInfo& machine) {
    auto home = platform::machine::home_folder(machine);
    if (!home) return std::nullopt;
    // The Linux home of per-user configuration; on macOS this is
    // "Library/Application Support".
    return *home / ".config" / std::string(kAppIdentifier);
}

}  // namespace ov::host_lib
