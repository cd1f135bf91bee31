// The machine-facing services of the own commands on this platform.
#pragma once

#include <string>

#include "ov/base/process_runner.h"
#include "ov/host_lib/host.h"

namespace ov::host_app {

// Screen recording: the screen backend's own answer; input: whether the
// input backend can post events on the display. Neither prompts.
class DisplayPermissionProbe final : public host_lib::PermissionProbe {
public:
    explicit DisplayPermissionProbe(std::string display) : display_(std::move(display)) {}
    bool screen_recording() override;
    bool accessibility() override;

private:
    std::string display_;
};

// Hands a settings address to the desktop's opener, found on PATH, and
// waits for it; its exit status is not looked at.
class DesktopSettingsPanes final : public host_lib::SettingsPaneOpener {
public:
    explicit DesktopSettingsPanes(ProcessRunner& runner) : runner_(runner) {}
    Status open(const std::string& address) override;

private:
    ProcessRunner& runner_;
};

// The desktop's address opener ("xdg-open") on PATH.
Result<std::string> desktop_opener();

}  // namespace ov::host_app
