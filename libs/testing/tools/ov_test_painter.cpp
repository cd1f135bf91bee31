// ov-test-painter: the screen change that ov-test-viewer --changes measures
// its latency from. On the given X display it keeps a small square window at
// a fixed place and paints it in the next change colour at a steady rate;
// once the X server has done each fill it appends "<colour index>
// <CLOCK_MONOTONIC ns>" to the changes file (a FIFO too: then it waits for
// its reader). It ends at SIGINT or SIGTERM and leaves the file as it is.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ov/base/error.h"
#include "ov/platform/x11/xlib.h"
#include "ov/testing/change_latency.h"
#include "ov/testing/latency_samples.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// The square, as an override-redirect window: no window manager moves it, and
// the server repaints its background itself after anything uncovers it.
class PatchWindow {
public:
    static ov::Result<std::unique_ptr<PatchWindow>> open(const std::string& display, int x, int y, int size) {
        ::Display* dpy = XOpenDisplay(display.c_str());
        if (dpy == nullptr) return ov::fail("cannot open display " + display);
        const int screen = DefaultScreen(dpy);
        XVisualInfo want{};
        want.visualid = XVisualIDFromVisual(DefaultVisual(dpy, screen));
        int n = 0;
        XVisualInfo* info = XGetVisualInfo(dpy, VisualIDMask, &want, &n);
        const bool true_colour = info != nullptr && n > 0 && info->c_class == TrueColor;
        std::unique_ptr<PatchWindow> w(new PatchWindow(dpy));
        if (true_colour) w->masks_ = {info->red_mask, info->green_mask, info->blue_mask};
        if (info != nullptr) XFree(info);
        if (!true_colour) return ov::fail("the default visual of " + display + " is not TrueColor");

        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixel = BlackPixel(dpy, screen);
        w->window_ = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, static_cast<unsigned>(size),
                                   static_cast<unsigned>(size), 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixel, &attrs);
        XStoreName(dpy, w->window_, "ov-test-painter");
        XMapRaised(dpy, w->window_);
        XSync(dpy, False);
        return w;
    }

    ~PatchWindow() {
        if (window_ != 0) XDestroyWindow(dpy_, window_);
        XCloseDisplay(dpy_);
    }
    PatchWindow(const PatchWindow&) = delete;
    PatchWindow& operator=(const PatchWindow&) = delete;

    // Fills the square with 0xRRGGBB and returns once the server has done it.
    // Raised each time, so that a window mapped over it later gives way.
    void paint(std::uint32_t rgb) {
        XSetWindowBackground(dpy_, window_, pixel(rgb));
        XRaiseWindow(dpy_, window_);
        XClearWindow(dpy_, window_);
        XSync(dpy_, False);
    }

private:
    explicit PatchWindow(::Display* dpy) : dpy_(dpy) {}

    // An 8-bit channel into the bits of its mask.
    static unsigned long place(std::uint32_t value, unsigned long mask) {
        if (mask == 0) return 0;
        int shift = 0;
        while (((mask >> shift) & 1) == 0) ++shift;
        int bits = 0;
        while (((mask >> (shift + bits)) & 1) != 0) ++bits;
        const unsigned long v = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8) : value >> (8 - bits);
        return (v << shift) & mask;
    }
    unsigned long pixel(std::uint32_t rgb) const {
        return place((rgb >> 16) & 0xff, masks_[0]) | place((rgb >> 8) & 0xff, masks_[1]) | place(rgb & 0xff, masks_[2]);
    }

    ::Display* dpy_;
    ::Window window_ = 0;
    std::array<unsigned long, 3> masks_{};
};

ov::Status write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ov::fail(ov::Error::from_errno("write", errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Test painter: changes the colour of a small window at a steady rate and records when"};
    std::string display, changes_path;
    std::vector<int> patch;
    int size = 64, every_ms = 500;
    app.add_option("--display", display, "X display, e.g. :5")->required();
    app.add_option("--patch", patch, "top-left corner X,Y of the window in screen pixels")
        ->required()
        ->delimiter(',')
        ->expected(2);
    app.add_option("--size", size, "side of the square window in pixels")->check(CLI::Range(8, 1024));
    app.add_option("--every", every_ms, "milliseconds between changes")->check(CLI::Range(20, 60000));
    app.add_option("--changes", changes_path, "file (or FIFO) to append the change records to")->required();
    CLI11_PARSE(app, argc, argv);

    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto window = PatchWindow::open(display, patch[0], patch[1], size);
    if (!window) {
        std::cerr << "ov-test-painter: " << window.error().to_string() << "\n";
        return 1;
    }
    const int fd = ::open(changes_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EINTR && g_stop) return 0;  // told to end while a FIFO waited for its reader
        std::cerr << "ov-test-painter: " << ov::Error::from_errno("open " + changes_path, errno).to_string() << "\n";
        return 1;
    }

    const std::int64_t period_ns = static_cast<std::int64_t>(every_ms) * 1'000'000;
    std::int64_t next_ns = ov::testing::monotonic_ns();
    int status = 0;
    for (int index = 0; !g_stop; ++index) {
        (*window)->paint(ov::testing::change_colour(index));
        const ov::testing::ScreenChange change{index, ov::testing::monotonic_ns()};
        if (auto w = write_all(fd, ov::testing::change_record(change)); !w) {
            std::cerr << "ov-test-painter: " << w.error().context("record a change in " + changes_path).to_string()
                      << "\n";
            status = 1;
            break;
        }
        // A steady rate: a late change moves the ones after it, never crowds them.
        next_ns = std::max(next_ns + period_ns, change.at_ns + period_ns / 2);
        const timespec at{static_cast<time_t>(next_ns / 1'000'000'000), static_cast<long>(next_ns % 1'000'000'000)};
        while (!g_stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    ::close(fd);
    return status;
}
