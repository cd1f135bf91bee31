/*
 * Answers the permission probes by opening the screen and input backends afresh on each call, so
 * no answer is cached, and opens settings addresses by running xdg-open.
 */
#include "machine_services.h"

#include <cstdlib>

#include "ov/platform/input/event_poster.h"
#include "ov/platform/screen/screen_services.h"
#include "ov/platform/shell/link_opener.h"

namespace ov::host_app {

bool DisplayPermissionProbe::screen_recording() {
    auto services = platform::screen::open_screen_services(display_);
    return services && services->permissions && services->permissions->preflight_screen_capture();
}

bool DisplayPermissionProbe::accessibility() {
    return platform::input::make_x11_event_poster(display_).has_value();
}

Result<std::string> desktop_opener() {
    const char* path = std::getenv("PATH");
    // getenv gives null when PATH is unset, and the two standard folders are searched instead.
    return platform::shell::find_on_path("xdg-open", path ? path : "/usr/bin:/bin");
}

Status DesktopSettingsPanes::open(const std::string& address) {
    OV_TRY(auto program, desktop_opener());
    OV_TRY(auto exit, runner_.run({program, address}));
    (void)exit;
    return {};
}

}  // namespace ov::host_app
