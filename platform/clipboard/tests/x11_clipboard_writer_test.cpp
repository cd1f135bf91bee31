// The X11 clipboard writer on a private Xvfb: another client pastes what was
// written from CLIPBOARD and PRIMARY, in the usual targets, for as long as
// the writer owns them, and a client that takes a selection keeps it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "ov/platform/clipboard/clipboard_writer.h"
#include "ov/platform/x11/connection.h"
#include "ov/testing/fixtures.h"
// After gtest and ours: Xlib's None and Status are macros.
#include "ov/platform/x11/xlib.h"

namespace {

using namespace std::chrono_literals;

// A pasting client.
class Paster {
public:
    // The paster opens a connection of its own, so the server sees it as a different client from
    // the writer. Its 1x1 window is never mapped; it only receives converted data and can own a
    // selection.
    explicit Paster(const std::string& display) : dpy_(ov::platform::x11::open_display(display)) {
        if (!dpy_) throw std::runtime_error("cannot open " + display);
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    }
    ~Paster() {
        // The window goes first, because destroying it needs the open connection.
        XDestroyWindow(dpy_, window_);
        XCloseDisplay(dpy_);
    }
    // Atoms are shared across the server, so the same name gives this client the same number as
    // the writer. With False the name is created if it does not exist yet.
    Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

    // The selection converted to `target`: its bytes and type, or none.
    std::optional<std::pair<std::string, Atom>> paste(Atom selection, Atom target) {
        Atom property = atom("OV_PASTE");
        XConvertSelection(dpy_, selection, target, property, window_, CurrentTime);
        XFlush(dpy_);
        // The deadline keeps a silent owner from hanging the test. The caller gets the same empty
        // result for a timeout as for a refusal.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            XEvent ev;
            if (XCheckTypedWindowEvent(dpy_, window_, SelectionNotify, &ev)) {
                // A None property is the refusal: the selection has no owner, or the owner does
                // not offer this target.
                if (ev.xselection.property == None) return std::nullopt;
                Atom type;
                int format;
                unsigned long items, rest;
                unsigned char* data = nullptr;
                // The length counts 32-bit units, so 1 << 20 allows 4 MiB. True deletes the
                // property once it is read in full, so the next paste does not start with old
                // data.
                XGetWindowProperty(dpy_, window_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                                   &rest, &data);
                // For text the format is 8 bits, one byte per item: "grüße 1" arrives as 9 items,
                // since ü and ß take two bytes each in UTF-8.
                std::string bytes(reinterpret_cast<char*>(data), items * (format / 8));
                XFree(data);
                return std::pair{bytes, type};
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    void take(Atom selection) {
        XSetSelectionOwner(dpy_, selection, window_, CurrentTime);
        // Waits until the server has processed the change, so ownership is settled when this
        // returns.
        XSync(dpy_, False);
    }
    bool owns(Atom selection) { return XGetSelectionOwner(dpy_, selection) == window_; }

private:
    Display* dpy_;
    Window window_;
};

class X11Clipboard : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so no selection carries over from one test to the
    // next.
    ov::testing::XvfbServer xvfb_{ov::testing::XvfbServer::Options{320, 240, 24}};
};

TEST_F(X11Clipboard, BothSelectionsServeTheTextInEachTarget) {
    auto writer = ov::platform::clipboard::make_x11_clipboard_writer(xvfb_.display());
    ASSERT_TRUE(writer) << writer.error().to_string();
    ASSERT_TRUE((*writer)->write_text("grüße 1"));
    Paster paster(xvfb_.display());
    const Atom utf8 = paster.atom("UTF8_STRING");
    for (Atom selection : {paster.atom("CLIPBOARD"), XA_PRIMARY}) {
        for (Atom target : {utf8, XA_STRING, paster.atom("TEXT"), paster.atom("text/plain;charset=utf-8")}) {
            auto pasted = paster.paste(selection, target);
            ASSERT_TRUE(pasted);
            EXPECT_EQ(pasted->first, "grüße 1");
        }
        auto targets = paster.paste(selection, paster.atom("TARGETS"));
        ASSERT_TRUE(targets);
        EXPECT_EQ(targets->second, XA_ATOM);
        EXPECT_FALSE(paster.paste(selection, paster.atom("image/png"))) << "no such target";
    }
    // The writer already owns both selections here, so this checks that the text is replaced.
    ASSERT_TRUE((*writer)->write_text("second"));
    EXPECT_EQ(paster.paste(paster.atom("CLIPBOARD"), utf8)->first, "second");
}

TEST_F(X11Clipboard, AnotherClientThatTakesTheSelectionKeepsIt) {
    auto writer = ov::platform::clipboard::make_x11_clipboard_writer(xvfb_.display());
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write_text("from the viewer"));
    Paster other(xvfb_.display());
    const Atom clipboard = other.atom("CLIPBOARD");
    other.take(clipboard);
    // Leaves the writer time to see that it lost the selection; a writer that claimed it back
    // would fail the next check.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(other.owns(clipboard));
    // PRIMARY is still the writer's.
    EXPECT_EQ(other.paste(XA_PRIMARY, other.atom("UTF8_STRING"))->first, "from the viewer");
    // A new write takes it back.
    ASSERT_TRUE((*writer)->write_text("again"));
    // No wait is needed: write_text returns success only after the writer has read itself back as
    // the owner.
    EXPECT_FALSE(other.owns(clipboard));
}

}  // namespace
