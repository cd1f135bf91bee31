/*
 * Asks an X server which keys and pointer buttons are down, puts that into words, and releases
 * them with XTest events. Each query or release opens a connection of its own and closes it on
 * return, so the HeldInput value is all that passes from one to the other. Anything pressed after
 * it was taken is not released.
 */
#include "x_held_input.h"

#include <memory>
#include <stdexcept>

#include "ov/platform/x11/connection.h"
#include "ov/platform/x11/xlib.h"

namespace ov::host_agent::test {
namespace {

// unique_ptr skips its deleter for null, so a failed open never reaches XCloseDisplay.
struct CloseDisplay {
    void operator()(::Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<::Display, CloseDisplay>;

DisplayPtr open(const std::string& display) {
    DisplayPtr d(ov::platform::x11::open_display(display));
    if (!d) throw std::runtime_error("cannot open display " + display);
    return d;
}

}  // namespace

std::string HeldInput::describe() const {
    if (empty()) return "nothing";
    std::string out;
    if (!keys.empty()) {
        out += "keys";
        for (const auto& k : keys) out += " " + std::to_string(k.keycode) + " (" + k.name + ")";
    }
    if (!buttons.empty()) {
        if (!out.empty()) out += "; ";
        out += "buttons";
        for (unsigned b : buttons) out += " " + std::to_string(b);
    }
    return out;
}

HeldInput held_input(const std::string& display) {
    auto d = open(display);
    HeldInput held;
    // One bit for each of 256 keycodes: keycode 38 is bit 6 of byte 4.
    char keys[32] = {};
    XQueryKeymap(d.get(), keys);
    for (unsigned code = 0; code < 256; ++code)
        if (keys[code / 8] & (1 << (code % 8))) {
            // The name is null for a key without a keysym, and a std::string must not be built
            // from null.
            const char* name = XKeysymToString(XkbKeycodeToKeysym(d.get(), static_cast<KeyCode>(code), 0, 0));
            held.keys.push_back({code, name ? name : "?"});
        }
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    XQueryPointer(d.get(), DefaultRootWindow(d.get()), &root, &child, &root_x, &root_y, &x, &y, &mask);
    const unsigned masks[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
    for (unsigned b = 0; b < 5; ++b)
        if (mask & masks[b]) held.buttons.push_back(b + 1);
    return held;
}

void let_go(const std::string& display, const HeldInput& held) {
    auto d = open(display);
    for (const auto& k : held.keys) XTestFakeKeyEvent(d.get(), k.keycode, False, CurrentTime);
    for (unsigned b : held.buttons) XTestFakeButtonEvent(d.get(), b, False, CurrentTime);
    // Waits until the server has handled the releases, so a later query sees them.
    XSync(d.get(), False);
}

}  // namespace ov::host_agent::test
