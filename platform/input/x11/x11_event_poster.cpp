// Synthetic input on X11 through XTest. XTest events come from the server's
// own XTest slave devices, which is what lets the local input block tell them
// from the machine's keyboard and mouse.
#include "ov/platform/x11/xlib.h"
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <deque>
#include <vector>

#include "x11_display.h"  // after the X11 headers
#include "ov/platform/input/event_poster.h"
#include "x11_keys.h"
#include "x11_spare_keycodes.h"

namespace ov::platform::input {

namespace {

using x11::XConnection;

// A wheel event of many lines is cut to this many button clicks, so a wild
// delta from the viewer cannot flood the server.
constexpr int kMaxWheelStepsPerEvent = 20;

// Borrows the poster's connection without owning it, so a layout must not be used after its poster
// is destroyed.
class X11KeyboardLayout final : public KeyboardLayout {
public:
    explicit X11KeyboardLayout(::Display* d) : display_(d) {}

    std::optional<std::u16string> translate(std::uint16_t key_code, std::uint8_t modifier_state) override {
        std::uint8_t kc = x11::x_keycode_for_virtual_key(key_code);
        if (kc == 0) return std::nullopt;
        // Shift adds 1 and option adds 2, so the four modifier states pick levels 0 to 3 of the
        // key's first group.
        int level = 0;
        if (modifier_state & kModShift) level |= 1;
        if (modifier_state & kModOption) level |= 2;
        KeySym sym = XkbKeycodeToKeysym(display_, kc, 0, level);
        if (sym == NoSymbol) return std::nullopt;
        std::uint32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
        if (cp == 0) return std::nullopt;
        std::u16string out;
        // UTF-16 needs a surrogate pair above U+FFFF: U+1F600 leaves 0xF600, whose top bits 0x3D
        // and low bits 0x200 give D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        return out;
    }

private:
    ::Display* display_;
};

// Accepts one UTF-16 unit outside the surrogate range, or one high-low pair: D83D DE00 gives
// 0x10000 + 0xF400 + 0x200 = 0x1F600. Empty text, a lone surrogate and two plain characters such
// as "ab" all give nothing.
std::optional<std::uint32_t> decode_single_scalar(const std::u16string& s) {
    if (s.size() == 1 && (s[0] < 0xD800 || s[0] > 0xDFFF)) return s[0];
    if (s.size() == 2 && s[0] >= 0xD800 && s[0] < 0xDC00 && s[1] >= 0xDC00 && s[1] <= 0xDFFF)
        return 0x10000 + ((static_cast<std::uint32_t>(s[0]) - 0xD800) << 10) + (s[1] - 0xDC00);
    return std::nullopt;
}

// Printable Latin-1 characters are their own keysyms; others use X's Unicode form, so U+20AC
// becomes 0x10020AC.
KeySym keysym_for_scalar(std::uint32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x1000000 | cp;
}

// Turns each synthetic event into XTest requests on its own connection, then syncs with the server
// before reporting success. Key events may also borrow a spare keycode for text that is typed by
// character rather than by key.
class X11EventPoster final : public EventPoster {
public:
    explicit X11EventPoster(std::unique_ptr<XConnection> conn) : conn_(std::move(conn)), spares_(conn_->get()) {
        ::Display* d = conn_->get();
        // XKeysymToKeycode gives 0 when no key carries the keysym; modifier_keys then leaves that
        // modifier out.
        shift_ = XKeysymToKeycode(d, XK_Shift_L);
        control_ = XKeysymToKeycode(d, XK_Control_L);
        alt_ = XKeysymToKeycode(d, XK_Alt_L);
        level3_ = XKeysymToKeycode(d, XK_ISO_Level3_Shift);
        super_ = XKeysymToKeycode(d, XK_Super_L);
        xtest_keyboard_ = find_xtest_keyboard();
    }

    ~X11EventPoster() override {
        // Restoring the borrowed keycodes needs a live server, and it happens here while conn_ is
        // still open.
        if (conn_->lost()) return;
        spares_.restore();
    }

    DisplayBounds main_display_bounds() override {
        ::Display* d = conn_->get();
        if (conn_->lost()) return {};
        Window root = DefaultRootWindow(d);
        int n = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &n);
        // The whole screen is the answer when RandR lists no monitor.
        DisplayBounds bounds{0, 0, static_cast<double>(DisplayWidth(d, DefaultScreen(d))),
                             static_cast<double>(DisplayHeight(d, DefaultScreen(d)))};
        if (monitors) {
            for (int i = 0; i < n; ++i) {
                // The first monitor stands in until a primary one is found, so with the primary at
                // index 1 the loop takes index 0, replaces it and stops.
                if (monitors[i].primary || i == 0) {
                    bounds = {static_cast<double>(monitors[i].x), static_cast<double>(monitors[i].y),
                              static_cast<double>(monitors[i].width), static_cast<double>(monitors[i].height)};
                    if (monitors[i].primary) break;
                }
            }
            XRRFreeMonitors(monitors);
        }
        return bounds;
    }

    std::unique_ptr<KeyboardLayout> current_keyboard_layout() override {
        if (conn_->lost()) return nullptr;
        return std::make_unique<X11KeyboardLayout>(conn_->get());
    }

    Status post(const SyntheticEvent& event) override {
        if (conn_->lost()) return fail("X connection lost");
        // The visitor picks the post_one overload for the event's type; a failure there returns
        // before the sync.
        Status st = std::visit([this](const auto& e) { return post_one(e); }, event);
        if (!st) return st;
        // XTest requests are only buffered until now. XSync sends them and waits for the server to
        // process them, which also brings a broken connection to light for the check below.
        XSync(conn_->get(), False);
        if (conn_->lost()) return fail("X connection lost");
        return {};
    }

private:
    // The XKB device id of the server's XTest keyboard; XkbUseCoreKbd when
    // there is none to name.
    unsigned find_xtest_keyboard() {
        ::Display* d = conn_->get();
        int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
        // Device names come from XInput 2, so without it the id stays at XkbUseCoreKbd and
        // stop_server_repeat does nothing.
        if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ||
            XIQueryVersion(d, &major, &minor) != Success)
            return XkbUseCoreKbd;
        int n = 0;
        XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &n);
        unsigned id = XkbUseCoreKbd;
        for (int i = 0; i < n && devices; ++i)
            if (devices[i].use == XISlaveKeyboard && devices[i].name && std::strstr(devices[i].name, "XTEST"))
                id = static_cast<unsigned>(devices[i].deviceid);
        if (devices) XIFreeDeviceInfo(devices);
        return id;
    }

    // The viewer sends its own repeats, so the server must make none of its
    // own for injected keys: a repeat would come after the injected
    // modifiers are already up. Only the XTest keyboard is told, never the
    // user's own keyboard. Said again before every key-down, because a
    // keyboard-wide setting (xset r on) reaches the XTest keyboard too.
    void stop_server_repeat() {
        if (xtest_keyboard_ == XkbUseCoreKbd) return;
        // The mask limits the change to the repeat control, and the 0 turns it off; the device's
        // other controls keep their state.
        XkbChangeEnabledControls(conn_->get(), xtest_keyboard_, XkbRepeatKeysMask, 0);
    }

    Status post_one(const MouseEvent& e) {
        ::Display* d = conn_->get();
        // Clamping comes before rounding so that a huge coordinate still fits an int: 1e9 becomes
        // 1000000.
        int x = static_cast<int>(std::lround(std::clamp(e.x, -1e6, 1e6)));
        int y = static_cast<int>(std::lround(std::clamp(e.y, -1e6, 1e6)));
        // The motion goes first so that a button event lands at the given position; -1 means the
        // screen the pointer is on.
        XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
        // X numbers the middle button 2 and the right one 3, so 0, 1, 2 become 1, 3, 2; other
        // values fall back to the left button.
        unsigned int xbutton = e.button == 1 ? 3 : e.button == 2 ? 2 : 1;
        switch (e.type) {
            case MouseEventType::left_mouse_down:
            case MouseEventType::right_mouse_down:
            case MouseEventType::other_mouse_down:
                XTestFakeButtonEvent(d, xbutton, True, CurrentTime);
                break;
            case MouseEventType::left_mouse_up:
            case MouseEventType::right_mouse_up:
            case MouseEventType::other_mouse_up:
                XTestFakeButtonEvent(d, xbutton, False, CurrentTime);
                break;
            // Moves and drags need only the motion above, since a button pressed earlier stays
            // down in the server until its own release.
            default:
                break;
        }
        return {};
    }

    // X has no wheel event in the core protocol: each line is a press and release of a wheel
    // button.
    void click(unsigned int xbutton, int count) {
        for (int i = 0; i < count; ++i) {
            XTestFakeButtonEvent(conn_->get(), xbutton, True, CurrentTime);
            XTestFakeButtonEvent(conn_->get(), xbutton, False, CurrentTime);
        }
    }

    Status post_one(const ScrollEvent& e) {
        // Positive wheel 1 scrolls up (X button 4), positive wheel 2 left (button 6).
        auto steps = [](std::int32_t v) { return static_cast<int>(std::min<std::int64_t>(std::abs(static_cast<std::int64_t>(v)), kMaxWheelStepsPerEvent)); };
        // Widening to 64 bits before abs keeps the lowest int32 value from overflowing. A delta of
        // -1000000 gives 20 clicks of button 5, and 2 gives two of button 4.
        if (e.wheel1 != 0) click(e.wheel1 > 0 ? 4 : 5, steps(e.wheel1));
        if (e.wheel2 != 0) click(e.wheel2 > 0 ? 6 : 7, steps(e.wheel2));
        return {};
    }

    // Lists the keycodes to hold around a key, in press order. For typed text the option flag
    // prefers the level-3 key, falling back to Alt when the keyboard has none.
    std::vector<KeyCode> modifier_keys(std::uint64_t flags, bool typing) const {
        std::vector<KeyCode> keys;
        if ((flags & kFlagMaskShift) && shift_) keys.push_back(shift_);
        if ((flags & kFlagMaskControl) && control_) keys.push_back(control_);
        if (flags & kFlagMaskAlternate) {
            KeyCode k = typing && level3_ ? level3_ : alt_;
            if (k) keys.push_back(k);
        }
        if ((flags & kFlagMaskCommand) && super_) keys.push_back(super_);
        return keys;
    }

    // Runs for the release as well as the press, with the same text, so the spare keycodes learn
    // when a borrowed key goes up.
    Result<KeyCode> keycode_for_text(const std::u16string& text, bool down) {
        auto cp = decode_single_scalar(text);
        if (!cp) return fail("key event text is not one character");
        if (spares_.empty()) return fail("no spare keycode to type a character");
        return spares_.acquire(keysym_for_scalar(*cp), down);
    }

    Status post_one(const KeyEvent& e) {
        ::Display* d = conn_->get();
        KeyCode kc = 0;
        // Text takes precedence over key_code, and a failure to find a keycode for it returns
        // before anything is sent.
        if (!e.unicode.empty()) {
            OV_TRY(kc, keycode_for_text(e.unicode, e.down));
        } else {
            kc = x11::x_keycode_for_virtual_key(e.key_code);
            if (kc == 0) return {};  // no such key on this keyboard: nothing to post
        }
        if (e.down) stop_server_repeat();
        // Absent flags count as no modifiers here.
        auto mods = modifier_keys(e.flags.value_or(0), e.typing);
        // Modifiers go down before the key and up after it in reverse order, for a key-up event
        // too, so none stays held between events. Shift with command sends shift down, super down,
        // the key, super up, shift up.
        for (KeyCode m : mods) XTestFakeKeyEvent(d, m, True, CurrentTime);
        XTestFakeKeyEvent(d, kc, e.down ? True : False, CurrentTime);
        for (auto it = mods.rbegin(); it != mods.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
        return {};
    }

    // Declared before spares_ because members are built in this order and spares_ takes its
    // display; destruction runs the other way, so the connection closes last.
    std::unique_ptr<XConnection> conn_;
    KeyCode shift_ = 0, control_ = 0, alt_ = 0, level3_ = 0, super_ = 0;
    x11::SpareKeycodes spares_;
    unsigned xtest_keyboard_ = XkbUseCoreKbd;
};

}  // namespace

Result<std::unique_ptr<EventPoster>> make_x11_event_poster(const std::string& display_name) {
    OV_TRY(auto conn, x11::XConnection::open(display_name));
    int ev = 0, err = 0, major = 0, minor = 0;
    // Checked before the poster exists, as every post relies on XTest; on failure conn closes the
    // display on the way out.
    if (!XTestQueryExtension(conn->get(), &ev, &err, &major, &minor))
        return fail("X display \"" + display_name + "\" has no XTEST extension");
    return std::unique_ptr<EventPoster>(new X11EventPoster(std::move(conn)));
}

}  // namespace ov::platform::input
