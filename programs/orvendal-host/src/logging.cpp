/*
 * Picks the log folder and filter from the machine's environment and installs the log, first with
 * a file and, if that fails, without one.
 */
#include "logging.h"

#include "ov/base/log.h"

namespace ov::host_app {

namespace fs = std::filesystem;

std::optional<fs::path> log_folder(const platform::machine::MachineInfo& machine) {
    if (auto local = machine.env("LOCALAPPDATA")) return fs::path(*local) / "Orvendal";
    // A relative path would make the folder depend on the working directory, so it is passed over.
    if (auto state = machine.env("XDG_STATE_HOME"); state && fs::path(*state).is_absolute())
        return fs::path(*state) / "orvendal";
    if (auto home = platform::machine::home_folder(machine)) return *home / ".local" / "state" / "orvendal";
    return std::nullopt;
}

Status setup_logging(const platform::machine::MachineInfo& machine) {
    std::string filter = "info";
    // An empty OV_LOG counts as unset.
    if (auto env = machine.env("OV_LOG"); env && !env->empty()) filter = *env;
    ov::log::Options options{.filter = filter, .file_path = {}, .color = false, .flush_every_line = true};
    if (auto folder = log_folder(machine)) {
        std::error_code ec;
        fs::create_directories(*folder, ec);  // a failure shows when the file is opened
        options.file_path = (*folder / "orvendal-host.log").string();
        if (ov::log::init(options)) return {};
        // Cleared so that the second init tries without the file; only its result reaches the
        // caller.
        options.file_path.clear();
    }
    return ov::log::init(options);
}

}  // namespace ov::host_app
