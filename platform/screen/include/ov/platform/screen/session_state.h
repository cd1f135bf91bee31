// The state of the user's session that capture follows, and the permission
// the system may demand before the screen can be read.
#pragma once

namespace ov::platform::screen {

class LockStateProbe {
public:
    virtual ~LockStateProbe() = default;
    // Whether the screen is locked now; an unknown state counts as unlocked.
    virtual bool screen_locked() = 0;
};

class ScreenPermissions {
public:
    virtual ~ScreenPermissions() = default;
    // Whether this process may read the screen, without asking the user.
    virtual bool preflight_screen_capture() = 0;
    // Asks the user where the system requires it; returns the answer.
    virtual bool request_screen_capture() = 0;
};

}  // namespace ov::platform::screen
