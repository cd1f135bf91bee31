/*
 * Answers display, mode and lock queries by asking the X server again on each call, with only the
 * connection kept in between. displays() hands out monitor name atoms as ids; the mode methods
 * turn such an id back into the monitor's first output, and from there reach its crtc and modes. A
 * mode handle is the server's own mode id, so it passes from modes() to set_mode() unchanged.
 * Public methods hold mu_ for the whole exchange, because the pointer from connection() is good
 * only until the next reopening.
 */
#include "x11_screen.h"

#include "ov/platform/x11/xlib.h"

#include <algorithm>
#include <string>

#include "ov/base/log.h"

namespace ov::platform::screen::x11 {
namespace {

const ov::log::Target kLog{"orvendal_platform_screen::x11"};

template <class T, auto Free>
struct XFreeDeleter {
    void operator()(T* p) const {
        if (p != nullptr) Free(p);
    }
};
using ScreenResources = std::unique_ptr<XRRScreenResources, XFreeDeleter<XRRScreenResources, XRRFreeScreenResources>>;
using OutputInfo = std::unique_ptr<XRROutputInfo, XFreeDeleter<XRROutputInfo, XRRFreeOutputInfo>>;
using CrtcInfo = std::unique_ptr<XRRCrtcInfo, XFreeDeleter<XRRCrtcInfo, XRRFreeCrtcInfo>>;
using Monitors = std::unique_ptr<XRRMonitorInfo, XFreeDeleter<XRRMonitorInfo, XRRFreeMonitors>>;

// The server's screen size; Xlib's cached DisplayWidth/DisplayHeight only
// follow RandR changes once their events are processed.
std::pair<int, int> screen_size(Connection& c) {
    ::Window root_return = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    // A failed request gives 0 x 0, so callers that divide by the size must guard against zero.
    if (!XGetGeometry(c.get(), c.root(), &root_return, &x, &y, &w, &h, &border, &depth)) return {0, 0};
    return {static_cast<int>(w), static_cast<int>(h)};
}

// Marked temporary because the next call goes through connection(), which opens a new connection.
Error lost_error(const Connection& c) {
    return Error("connection to X display " + c.name() + " lost").set_temporary();
}

// Active RandR monitors, primary first; the id of a monitor is its name atom,
// which the server keeps unique and stable while the monitor exists.
Result<std::vector<XRRMonitorInfo>> read_monitors(Connection& c, Monitors& holder) {
    // The returned structs are shallow copies: their `outputs` pointers still lead into the block
    // `holder` owns, so the caller must keep `holder` alive while it reads them.
    int count = 0;
    holder.reset(XRRGetMonitors(c.get(), c.root(), True, &count));
    // Checked before the null test, so that a dropped connection is reported as temporary and not
    // as a missing list.
    if (c.lost()) return fail(lost_error(c));
    if (holder == nullptr) return fail("RandR monitor list unavailable");
    std::vector<XRRMonitorInfo> list(holder.get(), holder.get() + std::max(count, 0));
    // Stable, so the other monitors keep the server's order; main_display_id() relies on the
    // primary being in front.
    std::stable_partition(list.begin(), list.end(), [](const XRRMonitorInfo& m) { return m.primary != 0; });
    return list;
}

// The resources travel with the output because the output lists its modes by id only; their sizes
// are in the resources' mode table.
struct OutputOfDisplay {
    ScreenResources resources;
    OutputInfo output;
    RROutput output_id = 0;
};

Result<OutputOfDisplay> output_of(Connection& c, std::uint32_t display_id) {
    Monitors holder;
    OV_TRY(auto monitors, read_monitors(c, holder));
    auto it = std::find_if(monitors.begin(), monitors.end(),
                           [&](const XRRMonitorInfo& m) { return m.name == display_id; });
    if (it == monitors.end()) return fail("display " + std::to_string(display_id) + " not found");
    // RandR allows monitors that are defined without any output, and those have no modes to list
    // or set.
    if (it->noutput <= 0) return fail("display " + std::to_string(display_id) + " has no output of its own");
    OutputOfDisplay out;
    // A monitor made of several outputs is represented by its first one.
    out.output_id = it->outputs[0];
    // The "Current" variant returns what the server already knows, without the slow hardware probe
    // that XRRGetScreenResources may start.
    out.resources.reset(XRRGetScreenResourcesCurrent(c.get(), c.root()));
    if (c.lost()) return fail(lost_error(c));
    if (out.resources == nullptr) return fail("RandR screen resources unavailable");
    out.output.reset(XRRGetOutputInfo(c.get(), out.resources.get(), out.output_id));
    if (c.lost()) return fail(lost_error(c));
    if (out.output == nullptr) return fail("RandR output " + std::to_string(out.output_id) + " unavailable");
    return out;
}

// The result points into `res` and is valid only as long as that is.
const XRRModeInfo* find_mode(const XRRScreenResources& res, RRMode id) {
    for (int i = 0; i < res.nmode; ++i)
        if (res.modes[i].id == id) return &res.modes[i];
    return nullptr;
}

}  // namespace

Result<std::shared_ptr<X11Screen>> X11Screen::open(const std::string& display_name) {
    OV_TRY(auto connection, Connection::open(display_name));
    int event_base = 0, error_base = 0;
    if (!XRRQueryExtension(connection->get(), &event_base, &error_base))
        return fail("X display " + display_name + " lacks the RANDR extension");
    int major = 0, minor = 0;
    // Monitor requests arrived in RandR 1.5, so 1.4 is turned away while 1.5 and 2.0 pass.
    if (!XRRQueryVersion(connection->get(), &major, &minor) || major < 1 || (major == 1 && minor < 5))
        return fail("X display " + display_name + " offers RANDR older than 1.5");
    return std::shared_ptr<X11Screen>(new X11Screen(display_name, std::move(connection)));
}

Result<Connection*> X11Screen::connection() {
    if (connection_ == nullptr || connection_->lost()) {
        // Dropped before the new attempt: if opening fails, connection_ stays null and the next
        // call tries again.
        connection_.reset();
        OV_TRY(connection_, Connection::open(name_));
    }
    return connection_.get();
}

Result<std::vector<DisplayDesc>> X11Screen::displays() {
    std::lock_guard lock(mu_);
    OV_TRY(Connection * c, connection());
    Monitors holder;
    OV_TRY(auto monitors, read_monitors(*c, holder));
    std::vector<DisplayDesc> out;
    out.reserve(monitors.size());
    for (const auto& m : monitors) {
        if (m.width <= 0 || m.height <= 0) continue;
        out.push_back(DisplayDesc{.id = static_cast<std::uint32_t>(m.name),
                                  .x = m.x,
                                  .y = m.y,
                                  .width = static_cast<std::uint32_t>(m.width),
                                  .height = static_cast<std::uint32_t>(m.height),
                                  .primary = m.primary != 0});
    }
    return out;
}

// Takes no lock itself, since displays() does and mu_ is not recursive. 0 means no display, as no
// atom has that value.
std::uint32_t X11Screen::main_display_id() {
    auto list = displays();
    if (!list || list->empty()) return 0;
    return list->front().id;
}

Result<std::vector<DisplayMode>> X11Screen::modes(std::uint32_t display_id) {
    std::lock_guard lock(mu_);
    OV_TRY(Connection * c, connection());
    OV_TRY(auto found, output_of(*c, display_id));
    std::vector<DisplayMode> out;
    for (int i = 0; i < found.output->nmode; ++i) {
        const XRRModeInfo* info = find_mode(*found.resources, found.output->modes[i]);
        if (info == nullptr) continue;
        // Entries can share a size and differ only in handle, because RandR keeps a separate mode
        // for each refresh rate.
        out.push_back(DisplayMode{.handle = info->id, .width = info->width, .height = info->height});
    }
    return out;
}

Result<std::optional<DisplayMode>> X11Screen::current_mode(std::uint32_t display_id) {
    std::lock_guard lock(mu_);
    OV_TRY(Connection * c, connection());
    OV_TRY(auto found, output_of(*c, display_id));
    // An output without a crtc is switched off: that is an empty answer, not an error.
    if (found.output->crtc == 0) return std::optional<DisplayMode>{};
    CrtcInfo crtc(XRRGetCrtcInfo(c->get(), found.resources.get(), found.output->crtc));
    if (c->lost()) return fail(lost_error(*c));
    if (crtc == nullptr || crtc->mode == 0) return std::optional<DisplayMode>{};
    const XRRModeInfo* info = find_mode(*found.resources, crtc->mode);
    if (info == nullptr) return std::optional<DisplayMode>{};
    return std::optional<DisplayMode>(DisplayMode{.handle = info->id, .width = info->width, .height = info->height});
}

ov::Status X11Screen::set_mode(std::uint32_t display_id, const DisplayMode& mode) {
    std::lock_guard lock(mu_);
    OV_TRY(Connection * c, connection());
    OV_TRY(auto found, output_of(*c, display_id));
    const XRRModeInfo* info = find_mode(*found.resources, static_cast<RRMode>(mode.handle));
    if (info == nullptr) return fail("mode " + std::to_string(mode.handle) + " unknown to the server");
    if (found.output->crtc == 0) return fail("display " + std::to_string(display_id) + " is switched off");
    CrtcInfo crtc(XRRGetCrtcInfo(c->get(), found.resources.get(), found.output->crtc));
    if (crtc == nullptr) return fail("RandR crtc unavailable");

    ::Display* dpy = c->get();
    const int screen = DefaultScreen(dpy);
    const auto [screen_w, screen_h] = screen_size(*c);
    const int screen_mm_w = DisplayWidthMM(dpy, screen), screen_mm_h = DisplayHeightMM(dpy, screen);
    // RRSetScreenSize has no reply, so a refusal shows up only after the trap syncs; untrapped,
    // Xlib's default handler would end the process. Millimetres scale with the pixels to keep the
    // density: 508 mm at 1920 pixels becomes 677 mm at 2560.
    auto resize_screen = [&](int w, int h) -> ov::Status {
        ErrorTrap trap(dpy);
        XRRSetScreenSize(dpy, c->root(), w, h, std::max(1, screen_mm_w * w / std::max(1, screen_w)),
                         std::max(1, screen_mm_h * h / std::max(1, screen_h)));
        if (trap.sync() != 0) return fail("RRSetScreenSize " + std::to_string(w) + "x" + std::to_string(h) +
                                          " refused: " + trap.describe());
        return {};
    };

    // The screen must hold the new mode before the crtc may show it.
    const long need_w = static_cast<long>(crtc->x) + info->width;
    const long need_h = static_cast<long>(crtc->y) + info->height;
    if (need_w > screen_w || need_h > screen_h)
        OV_CHECK(resize_screen(std::max<int>(screen_w, need_w), std::max<int>(screen_h, need_h)));

    ErrorTrap trap(dpy);
    // The request replaces the crtc's whole configuration, so position, rotation and outputs are
    // passed back as they were read.
    const int status = XRRSetCrtcConfig(dpy, found.resources.get(), found.output->crtc, CurrentTime, crtc->x,
                                           crtc->y, info->id, crtc->rotation, crtc->outputs, crtc->noutput);
    if (trap.sync() != 0) return fail("RRSetCrtcConfig refused: " + trap.describe());
    // Separate from the X error above: the server can answer normally and still decline through
    // the status.
    if (status != RRSetConfigSuccess) return fail("RRSetCrtcConfig status " + std::to_string(status));

    // Fit the screen to what the crtcs now show, as a desktop would, so the
    // root window does not keep an area no display covers.
    ScreenResources fresh(XRRGetScreenResourcesCurrent(dpy, c->root()));
    // The mode is already set by now, so trouble from here on does not fail the call.
    if (fresh == nullptr) return {};
    int fit_w = 0, fit_h = 0;
    for (int i = 0; i < fresh->ncrtc; ++i) {
        CrtcInfo ci(XRRGetCrtcInfo(dpy, fresh.get(), fresh->crtcs[i]));
        if (ci == nullptr || ci->mode == 0) continue;
        fit_w = std::max(fit_w, ci->x + static_cast<int>(ci->width));
        fit_h = std::max(fit_h, ci->y + static_cast<int>(ci->height));
    }
    // Read again, since the screen may have grown above. With no crtc lit the fit stays 0 x 0 and
    // the resize is skipped.
    const auto [now_w, now_h] = screen_size(*c);
    if (fit_w > 0 && fit_h > 0 && (fit_w != now_w || fit_h != now_h)) {
        if (auto resized = resize_screen(fit_w, fit_h); !resized)
            kLog.warn("screen size not fitted to displays", "error", resized.error());
    }
    return {};
}

// Locked means here that the server's screen saver is active; a failure on the way counts as not
// locked.
bool X11Screen::screen_locked() {
    std::lock_guard lock(mu_);
    auto c = connection();
    if (!c) return false;
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension((*c)->get(), &event_base, &error_base)) return false;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) return false;
    const bool locked = XScreenSaverQueryInfo((*c)->get(), (*c)->root(), info) != 0 && info->state == ScreenSaverOn;
    XFree(info);
    return locked;
}

}  // namespace ov::platform::screen::x11
