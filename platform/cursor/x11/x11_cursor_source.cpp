// The X11 cursor source: XFixes gives the cursor's image and name (the
// server keeps the name a cursor theme or application set with
// XFixesSetCursorName), XQueryPointer the pointer, RandR the main display.
#include "ov/platform/x11/xlib.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "ov/base/log.h"
#include "ov/platform/cursor/cursor_source.h"
#include "ov/platform/x11/connection.h"

namespace ov::platform::cursor {
namespace {

const ov::log::Target kLog{"orvendal_platform_cursor::x11"};

// After a failed connection attempt, wait this long before the next one, so
// a probe ticking 30 times a second does not hammer a missing server.
constexpr auto kReconnectPause = std::chrono::seconds(1);


void mark_lost(::Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

class X11CursorSource final : public CursorSource {
public:
    explicit X11CursorSource(std::string display_name) : name_(std::move(display_name)) {}
    ~X11CursorSource() override { close(); }

    std::optional<CursorSnapshot> current_cursor() override {
        std::lock_guard lock(mu_);
        ::Display* dpy = connection();
        if (dpy == nullptr) return std::nullopt;
        XFixesCursorImage* image = XFixesGetCursorImage(dpy);
        if (image == nullptr || lost_) {
            if (image != nullptr) XFree(image);
            return std::nullopt;
        }
        CursorSnapshot shot;
        shot.name = image->name != nullptr ? image->name : "";
        shot.width = image->width;
        shot.height = image->height;
        shot.hotspot_x = image->xhot;
        shot.hotspot_y = image->yhot;
        const std::size_t count = static_cast<std::size_t>(image->width) * image->height;
        shot.argb.resize(count);
        // Xlib hands each 32-bit pixel in an unsigned long (64 bits on LP64);
        // only the low 32 bits carry it.
        for (std::size_t i = 0; i < count; ++i) shot.argb[i] = static_cast<std::uint32_t>(image->pixels[i] & 0xFFFFFFFFu);
        XFree(image);
        return shot;
    }

    std::optional<PointerLocation> pointer_location() override {
        std::lock_guard lock(mu_);
        ::Display* dpy = connection();
        if (dpy == nullptr) return std::nullopt;
        const ::Window root = DefaultRootWindow(dpy);
        ::Window root_return = 0, child = 0;
        int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
        unsigned int mask = 0;
        // False means the pointer is on another screen of this server: it is
        // on none of the displays this root window shows.
        if (!XQueryPointer(dpy, root, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask) || lost_)
            return std::nullopt;
        auto main = main_display(dpy, root);
        if (!main) return std::nullopt;
        return PointerLocation{.x = static_cast<double>(root_x), .y = static_cast<double>(root_y), .main_display = *main};
    }

private:
    // The primary RandR monitor, else the first one, else the whole screen.
    std::optional<Rect> main_display(::Display* dpy, ::Window root) {
        if (randr_) {
            int count = 0;
            XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count);
            if (lost_) {
                if (monitors != nullptr) XRRFreeMonitors(monitors);
                return std::nullopt;
            }
            std::optional<Rect> chosen;
            for (int i = 0; i < count; ++i) {
                const XRRMonitorInfo& m = monitors[i];
                if (m.width <= 0 || m.height <= 0) continue;
                const Rect r{double(m.x), double(m.y), double(m.width), double(m.height)};
                if (m.primary) {
                    chosen = r;
                    break;
                }
                if (!chosen) chosen = r;
            }
            if (monitors != nullptr) XRRFreeMonitors(monitors);
            if (chosen) return chosen;
        }
        ::Window root_return = 0;
        int x = 0, y = 0;
        unsigned w = 0, h = 0, border = 0, depth = 0;
        if (!XGetGeometry(dpy, root, &root_return, &x, &y, &w, &h, &border, &depth) || lost_) return std::nullopt;
        return Rect{0, 0, double(w), double(h)};
    }

    // The live connection, opened again when the old one was lost. Call with
    // mu_ held. Null when the server cannot be reached.
    ::Display* connection() {
        if (display_ != nullptr && !lost_) return display_;
        close();
        const auto now = std::chrono::steady_clock::now();
        if (last_attempt_ && now - *last_attempt_ < kReconnectPause) return nullptr;
        last_attempt_ = now;
        if (name_.empty()) {
            warn_once("no X display name given");
            return nullptr;
        }
        ::Display* dpy = ::ov::platform::x11::open_display(name_);
        if (dpy == nullptr) {
            warn_once("cannot open X display");
            return nullptr;
        }
        lost_ = false;
        XSetIOErrorExitHandler(dpy, mark_lost, &lost_);
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        // Version 2 is the first whose cursor image carries the name; the
        // client must ask for it or the server answers in version 1 form.
        if (!XFixesQueryExtension(dpy, &event_base, &error_base) || !XFixesQueryVersion(dpy, &major, &minor) ||
            major < 2) {
            warn_once("X display lacks XFIXES 2");
            XCloseDisplay(dpy);
            return nullptr;
        }
        randr_ = XRRQueryExtension(dpy, &event_base, &error_base) != 0;
        if (randr_) {
            int rr_major = 0, rr_minor = 0;
            randr_ = XRRQueryVersion(dpy, &rr_major, &rr_minor) != 0 &&
                     (rr_major > 1 || (rr_major == 1 && rr_minor >= 5));
        }
        display_ = dpy;
        warned_ = false;
        return display_;
    }

    void warn_once(std::string_view what) {
        if (warned_) return;
        warned_ = true;
        kLog.warn("cursor source unavailable; retrying", "display", name_, "reason", what);
    }

    void close() {
        if (display_ != nullptr) XCloseDisplay(display_);
        display_ = nullptr;
    }

    std::string name_;
    std::mutex mu_;
    ::Display* display_ = nullptr;
    std::atomic<bool> lost_{false};
    bool randr_ = false;
    bool warned_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_attempt_;
};

}  // namespace

std::shared_ptr<CursorSource> new_cursor_source(const std::string& display_name) {
    return std::make_shared<X11CursorSource>(display_name);
}

}  // namespace ov::platform::cursor
