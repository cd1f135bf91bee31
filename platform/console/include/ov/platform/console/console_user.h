// Who sits at the machine: the user of the graphical session that is active
// on its screen. The root daemon serves its UI socket only to that user (and
// root), so another local account can neither read the pairing password nor
// hand over a session plan that shares this user's screen. The console user
// may change at any moment (a fast user switch, a log-out), and whatever
// the daemon serves the old user must end then: the seam tells its
// subscribers when it does.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>

namespace ov::platform::console {

// A registered change callback; destroying it unregisters the callback, and
// once the destructor has returned the callback is not running and is never
// called again.
class ChangeSubscription {
public:
    virtual ~ChangeSubscription() = default;
};

class ConsoleUser {
public:
    virtual ~ConsoleUser() = default;
    // The user id of the active graphical session, or none when no session
    // is active or the session manager cannot be asked.
    virtual std::optional<uid_t> active_uid() const = 0;

    // Calls `changed` each time the answer of `active_uid` has changed, from
    // a thread of the backend's: it must be quick, must not block and must
    // not subscribe or unsubscribe. The subscriber asks `active_uid` itself.
    virtual std::unique_ptr<ChangeSubscription> on_change(std::function<void()> changed) const = 0;
};

// The active session of seat0 as systemd-logind reports it. Changes are
// seen through logind's change notification (sd_login_monitor) as they
// happen; where it cannot be set up, by asking again every 250 ms.
std::unique_ptr<ConsoleUser> make_sd_login_console_user();

// A fixed answer, for tests and for machines without a session manager: it
// never changes, so no callback is ever called.
class FixedConsoleUser final : public ConsoleUser {
public:
    explicit FixedConsoleUser(std::optional<uid_t> uid) : uid_(uid) {}
    std::optional<uid_t> active_uid() const override { return uid_; }
    std::unique_ptr<ChangeSubscription> on_change(std::function<void()>) const override {
        return std::make_unique<ChangeSubscription>();
    }

private:
    std::optional<uid_t> uid_;
};

}  // namespace ov::platform::console
