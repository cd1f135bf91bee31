#include "ov/platform/x11/xlib.h"
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "x11_display.h"  // after the X11 headers
#include "ov/platform/input/local_input_tap.h"
#include "ov/platform/input/tapped_device.h"

namespace ov::platform::input {

namespace {

using x11::XConnection;

// A device that appears, or is re-enabled, while the block is on is caught by
// the hierarchy events; this poll interval also retries a grab that another
// client held for a moment.
constexpr int kRearmIntervalMs = 500;

// The block is a set of active XI2 grabs on the local slave devices. A
// grabbed slave floats off its master, so its events reach only this
// connection, which selects none of them: they are dropped. A grab lives on
// this client's connection, so the server ends it however the process ends
// (stop, crash or SIGKILL); no device state is left behind in the server.
class X11LocalInputTap final : public LocalInputTap {
public:
    X11LocalInputTap(std::unique_ptr<XConnection> conn, int xi_opcode, int stop_fd)
        : conn_(std::move(conn)), xi_opcode_(xi_opcode), stop_fd_(stop_fd) {}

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
        grab_local_devices();
        XSync(d, False);
        if (conn_->lost()) return fail("X connection lost");
        return {};
    }

    void run() override {
        ::Display* d = conn_->get();
        int xfd = ConnectionNumber(d);
        while (!conn_->lost()) {
            pollfd fds[2] = {{xfd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            // Events already read into Xlib's queue would not wake poll.
            int r = XQLength(d) > 0 ? 1 : poll(fds, 2, kRearmIntervalMs);
            if (r < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) break;
            bool rearm = r == 0;
            while (!conn_->lost() && XPending(d) > 0) {
                XEvent ev;
                XNextEvent(d, &ev);
                if (ev.xcookie.type == GenericEvent && ev.xcookie.extension == xi_opcode_) rearm = true;
            }
            if (rearm && !conn_->lost()) {
                grab_local_devices();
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
    // The drivers' device types ("KEYBOARD", "TABLET", ...) by device id.
    std::map<int, std::string> device_types() {
        ::Display* d = conn_->get();
        std::map<int, std::string> types;
        int n = 0;
        XDeviceInfo* infos = XListInputDevices(d, &n);
        for (int i = 0; i < n && infos; ++i) {
            const Atom type = infos[i].type;
            if (type == None) continue;
            auto known = type_names_.find(type);
            if (known == type_names_.end()) {
                char* name = XGetAtomName(d, type);
                known = type_names_.emplace(type, name ? name : "").first;
                if (name) XFree(name);
            }
            types[static_cast<int>(infos[i].id)] = known->second;
        }
        if (infos) XFreeDeviceList(infos);
        return types;
    }

    static InputDeviceTraits traits_of(const XIDeviceInfo& dev, const std::map<int, std::string>& types) {
        InputDeviceTraits t;
        t.name = dev.name ? dev.name : "";
        t.slave = dev.use == XISlavePointer || dev.use == XISlaveKeyboard || dev.use == XIFloatingSlave;
        t.enabled = dev.enabled != 0;
        t.keyboard = dev.use == XISlaveKeyboard;
        for (int c = 0; c < dev.num_classes; ++c) {
            const XIAnyClassInfo* cls = dev.classes[c];
            if (cls->type == XIKeyClass && dev.use == XIFloatingSlave) t.keyboard = true;
            if (cls->type == XIValuatorClass) {
                const auto* v = reinterpret_cast<const XIValuatorClassInfo*>(cls);
                if (v->number <= 1 && v->mode == XIModeAbsolute) t.absolute_pointer = true;
            }
            if (cls->type == XITouchClass && reinterpret_cast<const XITouchClassInfo*>(cls)->mode == XIDirectTouch)
                t.direct_touch = true;
        }
        if (auto it = types.find(dev.deviceid); it != types.end()) t.type_name = it->second;
        return t;
    }

    void grab_local_devices() {
        ::Display* d = conn_->get();
        int n = 0;
        XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &n);
        if (!devices) return;
        const auto types = device_types();
        // No event selected: the grabbed devices' events go nowhere.
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        for (int i = 0; i < n; ++i) {
            const XIDeviceInfo& dev = devices[i];
            if (!tap_blocks_device(traits_of(dev, types))) continue;
            XIEventMask mask{dev.deviceid, static_cast<int>(sizeof bits), bits};
            // Grabbing again a device this client holds only renews the grab.
            const int status = XIGrabDevice(d, dev.deviceid, DefaultRootWindow(d), CurrentTime, None,
                                            XIGrabModeAsync, XIGrabModeAsync, False, &mask);
            if (status == Success) grabbed_.insert(dev.deviceid);
        }
        XIFreeDeviceInfo(devices);
    }

    void release() {
        if (grabbed_.empty() || conn_->lost()) {
            grabbed_.clear();
            return;
        }
        for (int id : grabbed_) XIUngrabDevice(conn_->get(), id, CurrentTime);
        grabbed_.clear();
        XSync(conn_->get(), False);
    }

    std::unique_ptr<XConnection> conn_;
    int xi_opcode_;
    int stop_fd_;
    std::set<int> grabbed_;
    std::map<Atom, std::string> type_names_;
};

}  // namespace

Result<std::unique_ptr<LocalInputTap>> make_x11_local_input_tap(const std::string& display_name) {
    OV_TRY(auto conn, XConnection::open(display_name));
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(conn->get(), "XInputExtension", &opcode, &event, &error))
        return fail("X display \"" + display_name + "\" has no XInput extension");
    int major = 2, minor = 2;
    if (XIQueryVersion(conn->get(), &major, &minor) != Success) return fail("XInput 2 is not available");
    int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) return std::unexpected(Error::from_errno("eventfd", errno));
    auto tap = std::make_unique<X11LocalInputTap>(std::move(conn), opcode, stop_fd);
    OV_CHECK(tap->arm());
    return std::unique_ptr<LocalInputTap>(std::move(tap));
}

}  // namespace ov::platform::input
