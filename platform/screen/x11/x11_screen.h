// The long-lived side of the X11 backend: displays (RandR monitors), their
// modes, the lock state (MIT-SCREEN-SAVER) and the permission answers, all
// on one control connection that is reopened when the server drops it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "ov/platform/screen/display.h"
#include "ov/platform/screen/session_state.h"
#include "x11_connection.h"

namespace ov::platform::screen::x11 {

class X11Screen final : public DisplaySource, public DisplayModeControl, public LockStateProbe, public ScreenPermissions {
public:
    static Result<std::shared_ptr<X11Screen>> open(const std::string& display_name);

    Result<std::vector<DisplayDesc>> displays() override;
    std::uint32_t main_display_id() override;

    Result<std::vector<DisplayMode>> modes(std::uint32_t display_id) override;
    Result<std::optional<DisplayMode>> current_mode(std::uint32_t display_id) override;
    Status set_mode(std::uint32_t display_id, const DisplayMode& mode) override;

    bool screen_locked() override;

    // X11 asks no permission of its clients: whoever can connect can read.
    bool preflight_screen_capture() override { return true; }
    bool request_screen_capture() override { return true; }

private:
    explicit X11Screen(std::string display_name, std::unique_ptr<Connection> connection)
        : name_(std::move(display_name)), connection_(std::move(connection)) {}
    // The live connection, reopened when the old one was lost. Call with mu_ held.
    Result<Connection*> connection();

    std::string name_;
    std::mutex mu_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace ov::platform::screen::x11
