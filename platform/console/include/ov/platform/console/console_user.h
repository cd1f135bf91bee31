// Who sits at the machine: the user of the graphical session that is active
// on its screen. The root daemon serves its UI socket only to that user (and
// root), so another local account can neither read the pairing password nor
// hand over a session plan that shares this user's screen.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>

namespace ov::platform::console {

class ConsoleUser {
public:
    virtual ~ConsoleUser() = default;
    // The user id of the active graphical session, or none when no session
    // is active or the session manager cannot be asked.
    virtual std::optional<uid_t> active_uid() const = 0;
};

// The active session of seat0 as systemd-logind reports it.
std::unique_ptr<ConsoleUser> make_sd_login_console_user();

// A fixed answer, for tests and for machines without a session manager.
class FixedConsoleUser final : public ConsoleUser {
public:
    explicit FixedConsoleUser(std::optional<uid_t> uid) : uid_(uid) {}
    std::optional<uid_t> active_uid() const override { return uid_; }

private:
    std::optional<uid_t> uid_;
};

}  // namespace ov::platform::console
