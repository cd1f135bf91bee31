#include "single_launch.h"

#include "ov/base/log.h"
#include "ov/host_lib/app_handle.h"

namespace ov::host_app {

namespace {
const ov::log::Target kLaunchLog{"orvendal_host_lib"};
}  // namespace

std::variant<std::unique_ptr<platform::shell::RunningInstance>, int> claim_launch(
    const platform::machine::MachineInfo& machine, bool tray) {
    using Outcome = platform::shell::InstanceClaim::Outcome;
    platform::shell::InstanceOptions options;
    options.identifier = std::string(host_lib::kAppIdentifier);
    options.runtime_dir = machine.env("XDG_RUNTIME_DIR").value_or("");
    auto claim = platform::shell::claim_single_instance(options, {.show_window = !tray});
    if (!claim) {
        // Better a second copy than none: the user asked for the application.
        kLaunchLog.warn("no single-instance lock; this copy runs on its own", "error", claim.error());
        return std::unique_ptr<platform::shell::RunningInstance>();
    }
    const std::string folder = claim->folder.string();
    switch (claim->outcome) {
        case Outcome::this_copy_runs:
            kLaunchLog.debug("single-instance lock taken", "folder", folder);
            return std::move(claim->running);
        case Outcome::handed_over:
            kLaunchLog.info(tray ? "already running; its window is left as it is (--tray)"
                                 : "already running; its window is shown",
                            "folder", folder);
            return 0;
        case Outcome::running_copy_silent:
            break;
    }
    // A copy holds the lock but takes no request (stopped, or hung): a
    // second one would show the device's ID that the first holds.
    kLaunchLog.error("already running but not answering; no second copy is started", "folder", folder);
    return 1;
}

}  // namespace ov::host_app
