// What an X server holds pressed: the keys of its core keyboard and the
// buttons of its core pointer, as every client sees them. For tests that
// check nothing is left down for the next user of the display. X11 headers
// stay inside the .cpp.
#pragma once

#include <string>
#include <vector>

namespace ov::host_agent::test {

struct HeldInput {
    struct Key {
        unsigned keycode;
        std::string name;  // of its keysym without modifiers
    };
    std::vector<Key> keys;
    std::vector<unsigned> buttons;  // 1 to 5

    bool empty() const { return keys.empty() && buttons.empty(); }
    // "keys 38 (a); buttons 1", or "nothing".
    std::string describe() const;
};

// Throws std::runtime_error when the display cannot be opened.
HeldInput held_input(const std::string& display);

// Releases through XTest everything `held` names, so that a test that
// failed leaves the suite's display usable for the next one.
void let_go(const std::string& display, const HeldInput& held);

}  // namespace ov::host_agent::test
