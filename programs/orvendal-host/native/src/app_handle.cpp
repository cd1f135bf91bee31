#include "ov/host_lib/app_handle.h"

namespace ov::host_lib {

std::optional<std::filesystem::path> default_config_dir(const platform::machine::MachineInfo& machine) {
    auto home = platform::machine::home_folder(machine);
    if (!home) return std::nullopt;
    // One place on every platform: an installer that drops a deployment file
    // for the user finds the same folder the application reads.
    return *home / "Library" / "Application Support" / std::string(kAppIdentifier);
}

}  // namespace ov::host_lib
