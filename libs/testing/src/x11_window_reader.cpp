/*
 * Covers an X11 display with a window and reads back the pointer, button and key events that reach
 * it. The constructor maps the window, gives it the focus and sets up text lookup; the timed reads
 * then all wait in next_of() on the same connection. Waiting for one type of event throws away the
 * others that come first, so reads must follow the order in which the input is expected. drain()
 * empties the queue between steps, and press_local_key() produces input instead of reading it.
 */
#include "ov/testing/x11_window_reader.h"
#include "ov/platform/x11/connection.h"

#include "ov/platform/x11/xlib.h"
#include <poll.h>

#include <algorithm>
#include <clocale>
#include <stdexcept>

namespace ov::testing {

using namespace std::chrono_literals;

struct X11WindowReader::Impl {
    ::Display* d = nullptr;
    Window win = 0;
    XIM im = nullptr;
    XIC ic = nullptr;

    // Returns the number of bytes, not characters. With an input context the text is UTF-8;
    // without one it falls back to XLookupString, which gives Latin-1. Pass key presses only,
    // because Xutf8LookupString is undefined for releases.
    int lookup(XEvent& ev, char* buf, int size, KeySym& sym) {
        if (ic) {
            int status = 0;
            return Xutf8LookupString(ic, &ev.xkey, buf, size, &sym, &status);
        }
        return XLookupString(&ev.xkey, buf, size, &sym, nullptr);
    }

    std::optional<XEvent> next(int type, std::chrono::milliseconds timeout) {
        return next_of([type](int t) { return t == type; }, timeout);
    }

    template <class Wanted>
    std::optional<XEvent> next_of(Wanted wanted, std::chrono::milliseconds timeout) {
        // The deadline is fixed once, so unwanted events do not prolong the wait. A timeout of
        // zero returns nothing without looking at the queue.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Xlib may already have read events into its own queue, where poll() on the socket
            // would not see them, so the queue is emptied before each wait.
            while (XPending(d) > 0) {
                XEvent ev;
                XNextEvent(d, &ev);
                // Done even when the caller wants another type; otherwise later lookups would use
                // the old keymap.
                if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
                if (wanted(ev.type)) return ev;
            }
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            // Short waits let the loop check the deadline again, so a call may overrun its timeout
            // by about 20 ms.
            poll(&p, 1, 20);
        }
        return std::nullopt;
    }
};

X11WindowReader::X11WindowReader(const std::string& display) : impl_(std::make_unique<Impl>()) {
    // The locale and modifiers must be set before XOpenIM, which reads them. The locale change
    // affects the whole process.
    std::setlocale(LC_ALL, "C.UTF-8");
    XSetLocaleModifiers("@im=none");
    auto& m = *impl_;
    m.d = ov::platform::x11::open_display(display);
    if (!m.d) throw std::runtime_error("reader cannot open display " + display);
    Window root = DefaultRootWindow(m.d);
    m.win = XCreateSimpleWindow(m.d, root, 0, 0, DisplayWidth(m.d, 0), DisplayHeight(m.d, 0), 0, 0, 0);
    // StructureNotifyMask is what delivers the MapNotify awaited below; without it the constructor
    // would hang.
    XSelectInput(m.d, m.win,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     StructureNotifyMask);
    XMapRaised(m.d, m.win);
    XEvent ev;
    // Setting the focus on a window that is not yet viewable is an X error, so wait until it is
    // mapped.
    do XNextEvent(m.d, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(m.d, m.win, RevertToParent, CurrentTime);
    // This may fail; ic then stays null and lookup() takes its fallback.
    m.im = XOpenIM(m.d, nullptr, nullptr, nullptr);
    if (m.im)
        m.ic = XCreateIC(m.im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, m.win,
                         XNFocusWindow, m.win, nullptr);
    drain();
}

X11WindowReader::~X11WindowReader() {
    auto& m = *impl_;
    // The input context belongs to the input method, and both need the open display, hence this
    // order.
    if (m.ic) XDestroyIC(m.ic);
    if (m.im) XCloseIM(m.im);
    XCloseDisplay(m.d);
}

namespace {
// Positions are relative to the root window. Motion has button 0; the event must be a motion or a
// button event.
X11WindowReader::Pointer pointer_of(const XEvent& ev) {
    if (ev.type == MotionNotify) return {ev.xmotion.x_root, ev.xmotion.y_root, 0};
    return {ev.xbutton.x_root, ev.xbutton.y_root, ev.xbutton.button};
}
}  // namespace

std::optional<X11WindowReader::Input> X11WindowReader::next_input(std::chrono::milliseconds timeout) {
    using Kind = Input::Kind;
    auto kind_of = [](int type) -> std::optional<Kind> {
        switch (type) {
            case MotionNotify: return Kind::motion;
            case ButtonPress: return Kind::button_press;
            case ButtonRelease: return Kind::button_release;
            case KeyPress: return Kind::key_press;
            case KeyRelease: return Kind::key_release;
            default: return std::nullopt;
        }
    };
    auto ev = impl_->next_of([&](int type) { return kind_of(type).has_value(); }, timeout);
    if (!ev) return std::nullopt;
    Input in;
    in.kind = *kind_of(ev->type);
    // The time at which the event was taken from the queue, not the server's timestamp.
    in.read_at = std::chrono::steady_clock::now();
    if (in.kind == Kind::key_press || in.kind == Kind::key_release)
        in.keycode = ev->xkey.keycode;
    else
        in.pointer = pointer_of(*ev);
    return in;
}

std::optional<X11WindowReader::Pointer> X11WindowReader::next_motion(std::chrono::milliseconds timeout) {
    auto ev = impl_->next(MotionNotify, timeout);
    if (!ev) return std::nullopt;
    return pointer_of(*ev);
}

std::optional<X11WindowReader::Pointer> X11WindowReader::next_button_press(std::chrono::milliseconds timeout) {
    auto ev = impl_->next(ButtonPress, timeout);
    if (!ev) return std::nullopt;
    return pointer_of(*ev);
}

std::optional<X11WindowReader::Pointer> X11WindowReader::next_button_release(std::chrono::milliseconds timeout) {
    auto ev = impl_->next(ButtonRelease, timeout);
    if (!ev) return std::nullopt;
    return pointer_of(*ev);
}

std::string X11WindowReader::typed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Worked out anew each round, so presses that give no text, such as Shift, use up the same
        // timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "<none>";
        auto ev = impl_->next(KeyPress, left);
        if (!ev) return "<none>";
        char buf[32] = {};
        KeySym sym = 0;
        int n = impl_->lookup(*ev, buf, sizeof buf - 1, sym);
        // Shift also gives no text but has a symbol, so only a key unknown to the keymap gets the
        // reload.
        if (n == 0 && sym == NoSymbol) {
            // A keycode remapped just before its press can overtake Xlib's
            // lazy keymap reload; reload that key, as toolkits do, and look
            // again.
            XMappingEvent refresh{};
            refresh.type = MappingNotify;
            refresh.display = impl_->d;
            refresh.request = MappingKeyboard;
            refresh.first_keycode = static_cast<int>(ev->xkey.keycode);
            refresh.count = 1;
            XRefreshKeyboardMapping(&refresh);
            n = impl_->lookup(*ev, buf, sizeof buf - 1, sym);
        }
        if (n > 0) return std::string(buf, static_cast<size_t>(n));
    }
}

// The quiet time starts again after each press. With 100 ms and presses at 0, 80 and 160 ms, it
// returns 3 at about 260 ms.
int X11WindowReader::count_key_presses(std::chrono::milliseconds quiet) {
    int count = 0;
    while (impl_->next(KeyPress, quiet)) ++count;
    return count;
}

void X11WindowReader::drain() {
    // The round trip brings in the events of all earlier requests, so that the loop sees them.
    XSync(impl_->d, False);
    while (XPending(impl_->d) > 0) {
        XEvent ev;
        XNextEvent(impl_->d, &ev);
    }
}

void X11WindowReader::press_local_key(unsigned int keycode) {
    ::Display* d = impl_->d;
    int n = 0;
    XDeviceInfo* infos = XListInputDevices(d, &n);
    for (int i = 0; i < n; ++i) {
        // Only the device of this name is pressed; where there is none, the call does nothing.
        if (std::string(infos[i].name) != "Xvfb keyboard") continue;
        if (XDevice* dev = XOpenDevice(d, infos[i].id)) {
            XTestFakeDeviceKeyEvent(d, dev, keycode, True, nullptr, 0, CurrentTime);
            XTestFakeDeviceKeyEvent(d, dev, keycode, False, nullptr, 0, CurrentTime);
            XCloseDevice(d, dev);
        }
    }
    XFreeDeviceList(infos);
    XSync(d, False);
}

}  // namespace ov::testing
