// Keycodes that no key of the layout uses, borrowed to type characters that
// no key produces. A client looks a key up in the mapping current when it
// reads the event, not when the key was pressed, so a borrowed keycode keeps
// its character until every client can have read the key that used it: it is
// remapped only after a quiet interval since its last use, and when every
// borrowed keycode is that fresh the poster waits for the oldest.
#pragma once

#include "ov/platform/x11/xlib.h"

#include <chrono>
#include <vector>

namespace ov::platform::input::x11 {

class SpareKeycodes {
public:
    using Clock = std::chrono::steady_clock;

    // Far longer than a busy client takes to read its queue, short enough
    // that a typed burst longer than the spare keycodes slows only a little.
    static constexpr auto kQuietInterval = std::chrono::milliseconds(1000);
    static constexpr std::size_t kMaxSpares = 64;

    // Finds the unused keycodes of the display's current mapping.
    explicit SpareKeycodes(::Display* display);
    SpareKeycodes(const SpareKeycodes&) = delete;
    SpareKeycodes& operator=(const SpareKeycodes&) = delete;

    bool empty() const { return spares_.empty(); }

    // A keycode that types `sym` now, mapping one if needed (waiting first
    // when every spare is still fresh), for a key going down or up. A key
    // held down keeps its keycode until it goes up.
    KeyCode acquire(KeySym sym, bool down);
    // Gives every borrowed keycode back its empty mapping.
    void restore();

private:
    struct Spare {
        KeyCode keycode;
        KeySym sym = NoSymbol;
        Clock::time_point last_used{};
        bool held = false;
    };

    ::Display* display_;
    std::vector<Spare> spares_;
};

}  // namespace ov::platform::input::x11
