#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "x11_display.h"  // after the X11 headers
#include "ov/platform/input/local_input_tap.h"

namespace ov::platform::input {

namespace {

using x11::XConnection;

// A device re-enabled behind the tap's back is caught by the hierarchy
// events; this poll interval also re-arms the block should one be missed.
constexpr int kRearmIntervalMs = 500;

class X11LocalInputTap final : public LocalInputTap {
public:
    X11LocalInputTap(std::unique_ptr<XConnection> conn, int xi_opcode, int stop_fd)
        : conn_(std::move(conn)), xi_opcode_(xi_opcode), stop_fd_(stop_fd) {
        enabled_atom_ = XInternAtom(conn_->get(), "Device Enabled", False);
    }

    ~X11LocalInputTap() override {
        release();
        close(stop_fd_);
    }

    bool hid_level() const override { return true; }

    Status arm() {
        ::Display* d = conn_->get();
        XIEventMask mask{};
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_HierarchyChanged);
        mask.deviceid = XIAllDevices;
        mask.mask_len = sizeof bits;
        mask.mask = bits;
        XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
        disable_local_devices();
        XSync(d, False);
        if (conn_->lost()) return fail("X connection lost");
        return {};
    }

    void run() override {
        ::Display* d = conn_->get();
        int xfd = ConnectionNumber(d);
        while (!conn_->lost()) {
            pollfd fds[2] = {{xfd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            int r = poll(fds, 2, kRearmIntervalMs);
            if (r < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) break;
            bool rearm = r == 0;
            while (!conn_->lost() && XPending(d) > 0) {
                XEvent ev;
                XNextEvent(d, &ev);
                if (ev.xcookie.type == GenericEvent && ev.xcookie.extension == xi_opcode_) rearm = true;
            }
            if (rearm && !conn_->lost()) {
                disable_local_devices();
                XSync(d, False);
            }
        }
        release();
    }

    void stop() override {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof one);
    }

private:
    static bool is_xtest_device(const char* name) { return name && std::strstr(name, "XTEST") != nullptr; }

    bool device_enabled(int id) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        bool enabled = true;
        if (XIGetProperty(conn_->get(), id, enabled_atom_, 0, 1, False, XA_INTEGER, &type, &format, &items,
                          &after, &data) == Success &&
            data) {
            if (format == 8 && items == 1) enabled = data[0] != 0;
            XFree(data);
        }
        return enabled;
    }

    void set_enabled(int id, bool enabled) {
        unsigned char value = enabled ? 1 : 0;
        XIChangeProperty(conn_->get(), id, enabled_atom_, XA_INTEGER, 8, PropModeReplace, &value, 1);
    }

    void disable_local_devices() {
        ::Display* d = conn_->get();
        int n = 0;
        XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &n);
        if (!devices) return;
        for (int i = 0; i < n; ++i) {
            const auto& dev = devices[i];
            bool slave = dev.use == XISlavePointer || dev.use == XISlaveKeyboard || dev.use == XIFloatingSlave;
            if (!slave || is_xtest_device(dev.name)) continue;
            if (!device_enabled(dev.deviceid)) {
                // Disabled by someone else before the block: leave it as found.
                if (!disabled_.contains(dev.deviceid)) continue;
            }
            set_enabled(dev.deviceid, false);
            disabled_.insert(dev.deviceid);
        }
        XIFreeDeviceInfo(devices);
    }

    void release() {
        if (disabled_.empty() || conn_->lost()) {
            disabled_.clear();
            return;
        }
        for (int id : disabled_) set_enabled(id, true);
        disabled_.clear();
        XSync(conn_->get(), False);
    }

    std::unique_ptr<XConnection> conn_;
    int xi_opcode_;
    int stop_fd_;
    Atom enabled_atom_ = None;
    std::set<int> disabled_;
};

}  // namespace

Result<std::unique_ptr<LocalInputTap>> make_x11_local_input_tap(const std::string& display_name) {
    OV_TRY(auto conn, XConnection::open(display_name));
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(conn->get(), "XInputExtension", &opcode, &event, &error))
        return fail("X display \"" + display_name + "\" has no XInput extension");
    int major = 2, minor = 0;
    if (XIQueryVersion(conn->get(), &major, &minor) != Success) return fail("XInput 2 is not available");
    int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) return std::unexpected(Error::from_errno("eventfd", errno));
    auto tap = std::make_unique<X11LocalInputTap>(std::move(conn), opcode, stop_fd);
    OV_CHECK(tap->arm());
    return std::unique_ptr<LocalInputTap>(std::move(tap));
}

}  // namespace ov::platform::input
