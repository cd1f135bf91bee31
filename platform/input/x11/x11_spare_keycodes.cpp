#include "x11_spare_keycodes.h"

#include <algorithm>
#include <thread>

namespace ov::platform::input::x11 {

SpareKeycodes::SpareKeycodes(::Display* display) : display_(display) {
    int min_kc = 0, max_kc = 0;
    XDisplayKeycodes(display_, &min_kc, &max_kc);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
    if (!map) return;
    for (int kc = max_kc; kc >= min_kc && spares_.size() < kMaxSpares; --kc) {
        bool empty = true;
        for (int i = 0; i < per; ++i)
            if (map[(kc - min_kc) * per + i] != NoSymbol) empty = false;
        if (empty) spares_.push_back({static_cast<KeyCode>(kc)});
    }
    XFree(map);
}

KeyCode SpareKeycodes::acquire(KeySym sym, bool down) {
    for (auto& spare : spares_) {
        if (spare.sym != sym) continue;
        spare.last_used = Clock::now();
        spare.held = down;
        return spare.keycode;
    }
    // The least recently used spare that is not held: a never-used one
    // first, else the one whose last reader has had the longest to catch up.
    auto slot = std::min_element(spares_.begin(), spares_.end(), [](const Spare& a, const Spare& b) {
        if (a.held != b.held) return !a.held;
        return a.last_used < b.last_used;
    });
    if (slot->sym != NoSymbol) {
        const auto quiet_at = slot->last_used + kQuietInterval;
        if (quiet_at > Clock::now()) std::this_thread::sleep_until(quiet_at);
    }
    KeySym syms[2] = {sym, sym};  // both levels, so a held Shift changes nothing
    XChangeKeyboardMapping(display_, slot->keycode, 2, syms, 1);
    XSync(display_, False);
    slot->sym = sym;
    slot->last_used = Clock::now();
    slot->held = down;
    return slot->keycode;
}

void SpareKeycodes::restore() {
    for (auto& spare : spares_) {
        if (spare.sym == NoSymbol) continue;
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(display_, spare.keycode, 1, &none, 1);
        spare.sym = NoSymbol;
        spare.held = false;
    }
    XSync(display_, False);
}

}  // namespace ov::platform::input::x11
