#include <systemd/sd-login.h>

#include <cstdlib>

#include "ov/platform/console/console_user.h"

namespace ov::platform::console {

namespace {

class SdLoginConsoleUser final : public ConsoleUser {
public:
    std::optional<uid_t> active_uid() const override {
        char* session = nullptr;
        uid_t uid = 0;
        // Only the seat's active session counts: a user logged in over ssh
        // has a session but no screen.
        if (sd_seat_get_active("seat0", &session, &uid) < 0) return std::nullopt;
        std::free(session);
        return uid;
    }
};

}  // namespace

std::unique_ptr<ConsoleUser> make_sd_login_console_user() { return std::make_unique<SdLoginConsoleUser>(); }

}  // namespace ov::platform::console
