// XTest into a private Xvfb, read back by a small X client window.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <optional>
#include <thread>

#include "ov/platform/input/event_poster.h"
#include "ov/platform/input/local_input_tap.h"
#include "ov/testing/fixtures.h"

// Xlib after gtest and the project headers: its macros clash with their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

namespace {

using namespace ov::platform::input;
using namespace std::chrono_literals;

// A full-screen window that records what the server delivers to it.
class Reader {
public:
    explicit Reader(const std::string& display) {
        std::setlocale(LC_ALL, "C.UTF-8");
        XSetLocaleModifiers("@im=none");
        d_ = XOpenDisplay(display.c_str());
        if (!d_) throw std::runtime_error("reader cannot open display");
        Window root = DefaultRootWindow(d_);
        win_ = XCreateSimpleWindow(d_, root, 0, 0, DisplayWidth(d_, 0), DisplayHeight(d_, 0), 0, 0, 0);
        XSelectInput(d_, win_,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                         StructureNotifyMask);
        XMapRaised(d_, win_);
        XEvent ev;
        do XNextEvent(d_, &ev);
        while (ev.type != MapNotify);
        XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
        im_ = XOpenIM(d_, nullptr, nullptr, nullptr);
        if (im_)
            ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win_,
                            XNFocusWindow, win_, nullptr);
        XSync(d_, False);
        drain();
    }
    ~Reader() {
        if (ic_) XDestroyIC(ic_);
        if (im_) XCloseIM(im_);
        XCloseDisplay(d_);
    }

    ::Display* display() const { return d_; }

    std::optional<XEvent> next(int type, std::chrono::milliseconds timeout = 2000ms) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(d_) > 0) {
                XEvent ev;
                XNextEvent(d_, &ev);
                if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
                if (ev.type == type) return ev;
            }
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            poll(&p, 1, 20);
        }
        return std::nullopt;
    }

    // The text of the next key press that types something (modifier presses
    // type nothing and are passed over).
    std::string typed(std::chrono::milliseconds timeout = 2000ms) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "<none>";
            auto text = lookup(next(KeyPress, left));
            if (!text) return "<none>";
            if (!text->empty()) return *text;
        }
    }

    std::optional<std::string> lookup(std::optional<XEvent> ev) {
        if (!ev) return std::nullopt;
        char buf[32] = {};
        KeySym sym = 0;
        int n = 0;
        if (ic_) {
            int status = 0;
            n = Xutf8LookupString(ic_, &ev->xkey, buf, sizeof buf - 1, &sym, &status);
        } else {
            n = XLookupString(&ev->xkey, buf, sizeof buf - 1, &sym, nullptr);
        }
        return std::string(buf, static_cast<size_t>(std::max(n, 0)));
    }

    void drain() {
        XSync(d_, False);
        while (XPending(d_) > 0) {
            XEvent ev;
            XNextEvent(d_, &ev);
        }
    }

private:
    ::Display* d_ = nullptr;
    Window win_ = 0;
    XIM im_ = nullptr;
    XIC ic_ = nullptr;
};

class X11InputTest : public ::testing::Test {
protected:
    ov::testing::XvfbServer xvfb_{{.width = 800, .height = 600}};
    Reader reader_{xvfb_.display()};
    std::unique_ptr<EventPoster> poster_ = make_x11_event_poster(xvfb_.display()).value();
};

TEST_F(X11InputTest, PointerButtonsAndWheel) {
    auto bounds = poster_->main_display_bounds();
    EXPECT_EQ(bounds.width, 800);
    EXPECT_EQ(bounds.height, 600);

    ASSERT_TRUE(poster_->post(MouseEvent{MouseEventType::mouse_moved, 100, 200, 0}));
    auto motion = reader_.next(MotionNotify);
    ASSERT_TRUE(motion);
    EXPECT_EQ(motion->xmotion.x_root, 100);
    EXPECT_EQ(motion->xmotion.y_root, 200);

    struct Case {
        MouseEventType down, up;
        std::uint32_t button;
        unsigned int x_button;
    };
    for (auto c : {Case{MouseEventType::left_mouse_down, MouseEventType::left_mouse_up, 0, 1},
                   Case{MouseEventType::right_mouse_down, MouseEventType::right_mouse_up, 1, 3},
                   Case{MouseEventType::other_mouse_down, MouseEventType::other_mouse_up, 2, 2}}) {
        ASSERT_TRUE(poster_->post(MouseEvent{c.down, 300, 400, c.button}));
        auto press = reader_.next(ButtonPress);
        ASSERT_TRUE(press);
        EXPECT_EQ(press->xbutton.button, c.x_button);
        EXPECT_EQ(press->xbutton.x_root, 300);
        ASSERT_TRUE(poster_->post(MouseEvent{c.up, 300, 400, c.button}));
        auto release = reader_.next(ButtonRelease);
        ASSERT_TRUE(release);
        EXPECT_EQ(release->xbutton.button, c.x_button);
    }

    // Wheel: one click per line, up/down for wheel 1, left/right for wheel 2,
    // and a huge delta is cut to the per-event cap.
    reader_.drain();
    ASSERT_TRUE(poster_->post(ScrollEvent{2, -1}));
    std::vector<unsigned int> buttons;
    while (auto ev = reader_.next(ButtonPress, 300ms)) buttons.push_back(ev->xbutton.button);
    EXPECT_EQ(buttons, (std::vector<unsigned int>{4, 4, 7}));
    ASSERT_TRUE(poster_->post(ScrollEvent{-1000000, 0}));
    buttons.clear();
    while (auto ev = reader_.next(ButtonPress, 300ms)) buttons.push_back(ev->xbutton.button);
    EXPECT_EQ(buttons, std::vector<unsigned int>(20, 5));
}

TEST_F(X11InputTest, KeysLayoutAndUnicodeText) {
    auto layout = poster_->current_keyboard_layout();
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->translate(0, kModNone), u"a");
    EXPECT_EQ(layout->translate(0, kModShift), u"A");
    EXPECT_EQ(layout->translate(18, kModShift), u"!");
    EXPECT_EQ(layout->translate(127, kModNone), std::nullopt);

    auto key = [&](std::uint16_t code, std::optional<std::uint64_t> flags, std::u16string text = {}) {
        KeyEvent down{code, true, flags, text};
        KeyEvent up{code, false, flags, text};
        ASSERT_TRUE(poster_->post(down));
        ASSERT_TRUE(poster_->post(up));
    };
    key(0, std::nullopt);
    EXPECT_EQ(reader_.typed(), "a");
    key(0, kFlagMaskShift);
    EXPECT_EQ(reader_.typed(), "A");
    key(18, std::nullopt);
    EXPECT_EQ(reader_.typed(), "1");
    // Characters that no key produces go through a borrowed keycode.
    key(0, std::nullopt, u"é");
    EXPECT_EQ(reader_.typed(), "é");
    key(0, std::nullopt, u"€");
    EXPECT_EQ(reader_.typed(), "€");
    key(0, std::nullopt, u"é");
    EXPECT_EQ(reader_.typed(), "é");
    EXPECT_FALSE(poster_->post(KeyEvent{0, true, std::nullopt, u"ab"}));
}

// Presses a key on the server's own "Xvfb keyboard" device, as a local user would.
void press_local_key(::Display* d, unsigned int keycode) {
    int n = 0;
    XDeviceInfo* infos = XListInputDevices(d, &n);
    for (int i = 0; i < n; ++i) {
        if (std::string(infos[i].name) != "Xvfb keyboard") continue;
        XDevice* dev = XOpenDevice(d, infos[i].id);
        ASSERT_NE(dev, nullptr);
        XTestFakeDeviceKeyEvent(d, dev, keycode, True, nullptr, 0, CurrentTime);
        XTestFakeDeviceKeyEvent(d, dev, keycode, False, nullptr, 0, CurrentTime);
        XCloseDevice(d, dev);
    }
    XFreeDeviceList(infos);
    XSync(d, False);
}

TEST_F(X11InputTest, TapDropsLocalInputAndPassesInjected) {
    // Before the block the local keyboard types.
    press_local_key(reader_.display(), 38);
    EXPECT_EQ(reader_.typed(), "a");

    std::unique_ptr<LocalInputTap> tap;
    auto made = make_x11_local_input_tap(xvfb_.display());
    ASSERT_TRUE(made) << made.error().to_string();
    tap = std::move(*made);
    EXPECT_TRUE(tap->hid_level());
    std::thread loop([&] { tap->run(); });

    press_local_key(reader_.display(), 39);  // 's', dropped
    ASSERT_TRUE(poster_->post(KeyEvent{2, true, std::nullopt, {}}));  // 'd', injected
    ASSERT_TRUE(poster_->post(KeyEvent{2, false, std::nullopt, {}}));
    EXPECT_EQ(reader_.typed(), "d");
    EXPECT_EQ(reader_.typed(300ms), "<none>");

    tap->stop();
    loop.join();
    tap.reset();
    press_local_key(reader_.display(), 41);  // 'f', local input flows again
    EXPECT_EQ(reader_.typed(), "f");
}

}  // namespace
