#include "x11_capture_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "ov/base/log.h"
#include "ov/base/thread.h"
#include "ov/platform/screen/opaque_row.h"
#include "x11_connection.h"

#include "ov/platform/x11/xlib.h"

#include "x11_shm_ring.h"

namespace ov::platform::screen::x11 {
namespace {

using Clock = std::chrono::steady_clock;
const ov::log::Target kStreamLog{"orvendal_platform_screen::x11"};

// Pictures in flight at most: the one the reader works on and one grabbed
// for it. While both are held nothing is grabbed, and the next grab comes
// when the reader takes the waiting one, so the reader never finds a picture
// behind an older one that is stale by then; each segment is a whole picture
// of resident memory.
constexpr std::size_t kMaxSegments = 2;
// With every picture still held by the reader, the next grab is tried again
// after this long.
constexpr auto kHeldRetry = std::chrono::milliseconds(5);

// The root window's fourth byte carries no alpha. The picture is made opaque
// in its own segment, once, rather than in a copy.
void make_opaque(XImage& image) {
    const std::size_t pixel_bytes = static_cast<std::size_t>(image.width) * 4;
    for (int row = 0; row < image.height; ++row) {
        auto* line = reinterpret_cast<std::uint8_t*>(image.data) + static_cast<std::size_t>(row) * image.bytes_per_line;
        make_row_opaque(line, pixel_bytes);
    }
}

// The X resources of one running stream, created and destroyed on the
// stream's thread side of the connection.
struct Grabber {
    std::unique_ptr<Connection> connection;
    std::unique_ptr<ShmRing> ring;
    Damage damage = 0;
    XserverRegion region = 0;
    int damage_event_base = 0;
    int randr_event_base = -1;  // -1: RANDR absent, no layout events
    DisplayDesc display;        // the monitor as it was when the stream began
    int x = 0, y = 0;
    unsigned width = 0, height = 0;

    ~Grabber() {
        ::Display* dpy = connection ? connection->get() : nullptr;
        if (dpy != nullptr && !connection->lost()) {
            if (region != 0) XFixesDestroyRegion(dpy, region);
            if (damage != 0) XDamageDestroy(dpy, damage);
            if (ring) ring->detach_all();
            XSync(dpy, False);
        }
    }

    Status open(const std::string& display_name, const DisplayDesc& display) {
        OV_TRY(connection, Connection::open(display_name));
        this->display = display;
        ::Display* dpy = connection->get();
        if (!XShmQueryExtension(dpy)) return fail("X display lacks MIT-SHM");
        int error_base = 0;
        if (!XDamageQueryExtension(dpy, &damage_event_base, &error_base)) return fail("X display lacks DAMAGE");
        int fixes_event = 0, fixes_error = 0;
        if (!XFixesQueryExtension(dpy, &fixes_event, &fixes_error)) return fail("X display lacks XFIXES");
        int major = 0, minor = 0;
        XDamageQueryVersion(dpy, &major, &minor);
        XFixesQueryVersion(dpy, &major, &minor);

        // Grab only what lies on the screen; a monitor can overhang it for a
        // moment while modes change.
        ::Window root_return = 0;
        int gx = 0, gy = 0;
        unsigned root_w = 0, root_h = 0, border = 0, root_depth = 0;
        XGetGeometry(dpy, connection->root(), &root_return, &gx, &gy, &root_w, &root_h, &border, &root_depth);
        x = std::max(display.x, 0);
        y = std::max(display.y, 0);
        const long right = std::min<long>(static_cast<long>(display.x) + display.width, static_cast<long>(root_w));
        const long bottom = std::min<long>(static_cast<long>(display.y) + display.height, static_cast<long>(root_h));
        if (right <= x || bottom <= y) return fail("display lies outside the X screen");
        width = static_cast<unsigned>(right - x);
        height = static_cast<unsigned>(bottom - y);

        // The first segment now, so that a screen it cannot picture fails
        // the start rather than the first grab.
        ring = std::make_unique<ShmRing>(dpy, width, height, kMaxSegments);
        OV_CHECK(ring->take());
        ErrorTrap trap(dpy);

        // A mode switch or a moved monitor changes the rectangle to grab; the
        // stream then ends, so its reader builds one for the new layout
        // instead of showing part of the old one.
        int randr_error_base = 0;
        if (XRRQueryExtension(dpy, &randr_event_base, &randr_error_base))
            XRRSelectInput(dpy, connection->root(), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask);
        else
            randr_event_base = -1;
        // A monitor added, moved or removed (XRRSetMonitor) is told only as
        // a ConfigureNotify of the root window.
        XSelectInput(dpy, connection->root(), StructureNotifyMask);

        damage = XDamageCreate(dpy, connection->root(), XDamageReportNonEmpty);
        region = XFixesCreateRegion(dpy, nullptr, 0);
        if (trap.sync() != 0) return fail("XDamageCreate failed: " + trap.describe());
        if (connection->lost()) return fail("connection to X display lost");
        return {};
    }

    // Takes the damage collected so far; whether any of it touches the monitor.
    bool take_damage() {
        ::Display* dpy = connection->get();
        XDamageSubtract(dpy, damage, 0, region);
        int count = 0;
        XRectangle bounds{};
        XRectangle* rects = XFixesFetchRegionAndBounds(dpy, region, &count, &bounds);
        bool hit = false;
        for (int i = 0; i < count && !hit; ++i) {
            const long rx = rects[i].x, ry = rects[i].y;
            hit = rx < x + static_cast<long>(width) && rx + rects[i].width > x && ry < y + static_cast<long>(height) &&
                  ry + rects[i].height > y;
        }
        if (rects != nullptr) XFree(rects);
        return hit;
    }

    bool is_layout_event(const XEvent& event) const {
        if (event.type == ConfigureNotify) return event.xconfigure.window == connection->root();
        return randr_event_base >= 0 &&
               (event.type == randr_event_base + RRScreenChangeNotify || event.type == randr_event_base + RRNotify);
    }

    // Whether the monitor still has the rectangle the stream grabs.
    bool layout_unchanged() {
        ::Display* dpy = connection->get();
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(dpy, connection->root(), True, &count);
        bool same = false;
        for (int i = 0; i < count && monitors != nullptr; ++i) {
            const XRRMonitorInfo& m = monitors[i];
            if (static_cast<std::uint32_t>(m.name) != display.id) continue;
            same = m.x == display.x && m.y == display.y && static_cast<std::uint32_t>(m.width) == display.width &&
                   static_cast<std::uint32_t>(m.height) == display.height;
        }
        if (monitors != nullptr) XRRFreeMonitors(monitors);
        return same;
    }

    bool grab(ShmSegment& segment) {
        ErrorTrap trap(connection->get());
        const bool ok = XShmGetImage(connection->get(), connection->root(), segment.image, x, y, AllPlanes) != 0;
        return ok && trap.first_error() == 0 && !connection->lost();
    }
};

class X11Stream final : public CaptureStream {
public:
    X11Stream(std::string display_name, DisplayDesc display, StreamConfig config)
        : display_name_(std::move(display_name)), display_(display), config_(config) {}
    ~X11Stream() override { halt(); }

    ov::Status add_output(std::unique_ptr<FrameOutput> output) override {
        if (running_) return fail("stream already running");
        output_ = std::move(output);
        return {};
    }

    ov::Status start_capture() override {
        if (running_) return {};
        auto grabber = std::make_unique<Grabber>();
        OV_CHECK(grabber->open(display_name_, display_));
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error::from_errno("pipe2", errno));
        wake_read_ = fds[0];
        wake_write_ = fds[1];
        const auto interval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(config_.min_interval_num) /
                                          std::max<std::uint32_t>(config_.min_interval_den, 1)));
        kStreamLog.debug("x11 stream starting", "w", grabber->width, "h", grabber->height);
        try {
            thread_ = ov::spawn_thread("ov-x11-stream", [this, g = std::move(grabber), out = std::move(output_),
                                                         interval]() mutable { run(*g, std::move(out), interval); });
        } catch (const std::system_error& e) {
            // Out of threads: a value for the caller, not an exception on the
            // capture thread. The output went down with the unstarted body.
            close(wake_read_);
            close(wake_write_);
            wake_read_ = wake_write_ = -1;
            return fail(Error(std::string("cannot start the stream thread: ") + e.what()).set_temporary());
        }
        running_ = true;
        return {};
    }

    ov::Status stop_capture() override {
        halt();
        output_.reset();
        return {};
    }

private:
    void halt() {
        if (!running_) return;
        const char byte = 1;
        [[maybe_unused]] auto n = write(wake_write_, &byte, 1);
        if (thread_.joinable()) thread_.join();
        close(wake_read_);
        close(wake_write_);
        running_ = false;
    }

    void run(Grabber& g, std::unique_ptr<FrameOutput> output, Clock::duration interval) {
        ::Display* dpy = g.connection->get();
        const int x_fd = ConnectionNumber(dpy);
        bool pending = true;  // the picture on screen when the stream starts
        Clock::time_point next_allowed = Clock::now();
        while (true) {
            bool layout_event = false;
            while (XPending(dpy) > 0) {
                XEvent event;
                XNextEvent(dpy, &event);
                if (event.type == g.damage_event_base + XDamageNotify && g.take_damage()) pending = true;
                if (g.is_layout_event(event)) layout_event = true;
            }
            if (g.connection->lost()) break;
            if (layout_event && !g.layout_unchanged()) {
                kStreamLog.info("display layout changed; ending stream", "display", display_.id);
                if (output) output->on_layout_changed();
                break;
            }
            const auto now = Clock::now();
            if (pending && now >= next_allowed) {
                auto segment = g.ring->take();
                if (!segment) {
                    kStreamLog.warn("x11 shared-memory segment failed; ending stream", "error", segment.error());
                    break;
                }
                if (!*segment) {
                    next_allowed = now + kHeldRetry;
                    continue;
                }
                if (!g.grab(**segment)) {
                    kStreamLog.warn("x11 screen grab failed; ending stream");
                    break;
                }
                pending = false;
                // Pictures keep to a grid of the interval while the screen
                // keeps changing: a grab that came late (damage arrived a
                // little after its slot) does not push every later slot back,
                // which would merge two changes into one picture now and then
                // and lose a frame a second. After a still spell the grid
                // starts again from this grab.
                next_allowed = now - next_allowed < interval ? next_allowed + interval : now + interval;
                if (output) {
                    XImage& image = *(*segment)->image;
                    make_opaque(image);
                    const PixelView view{.data = reinterpret_cast<const std::uint8_t*>(image.data),
                                         .size = static_cast<std::size_t>(image.bytes_per_line) * image.height,
                                         .width = static_cast<std::uint32_t>(image.width),
                                         .height = static_cast<std::uint32_t>(image.height),
                                         .stride = static_cast<std::size_t>(image.bytes_per_line),
                                         .layout = PixelLayout::bgra,
                                         .owner = std::move(*segment)};
                    output->on_frame(view);
                }
                continue;  // damage may have come in meanwhile
            }
            int timeout_ms = -1;
            if (pending)
                timeout_ms = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(next_allowed - Clock::now()).count());
            // A round trip above (the layout check) can have read the one
            // DamageNotify into Xlib's queue; with nothing left on the socket
            // poll would then sleep on a stale picture.
            if (XEventsQueued(dpy, QueuedAfterFlush) > 0) continue;
            pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
            const int r = poll(fds, 2, std::max(timeout_ms, pending ? 0 : -1));
            if (r < 0 && errno != EINTR) break;
            if (fds[1].revents != 0) break;
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                // Let Xlib see the broken socket so the connection is flagged.
                XPending(dpy);
                break;
            }
        }
        if (g.connection->lost()) kStreamLog.warn("connection to X display lost; stream ended", "display", display_name_);
        // Destroying the output tells the reader that nothing more will come.
        output.reset();
    }

    std::string display_name_;
    DisplayDesc display_;
    StreamConfig config_;
    std::unique_ptr<FrameOutput> output_;
    std::thread thread_;
    bool running_ = false;
    int wake_read_ = -1, wake_write_ = -1;
};

}  // namespace

Result<std::unique_ptr<CaptureStream>> X11StreamFactory::create_stream(const DisplayDesc& display,
                                                                       const StreamConfig& config) {
    if (display.width == 0 || display.height == 0) return fail("display has no area");
    return std::unique_ptr<CaptureStream>(std::make_unique<X11Stream>(display_name_, display, config));
}

}  // namespace ov::platform::screen::x11
