/*
 * Starts a virtual X server with a tray host and drives it in two ways: xdotool runs for input and
 * window searches, and short-lived Xlib connections for what needs the protocol itself, such as
 * close requests, grabs, pixels and the clipboard. Window searches match the whole instance name
 * and see visible windows only. Since effects show up some time after a call, eventually() polls
 * for them, and reading the page waits between the copy and the clipboard request.
 */
#include "desktop.h"

#include "ov/platform/x11/xlib.h"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <thread>

namespace ov::host_app::testing {

Desktop::Desktop() : xvfb_(ov::testing::XvfbServer::Options{kWidth, kHeight, 24}) {
    // The display name comes from the X server, which the initializer list has already
    // constructed.
    tray_host_ = ov::testing::ChildProcess({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype",
                                            "request", "--height", "32", "--SetDockType", "false",
                                            "--SetPartialStrut", "false"},
                                           {"DISPLAY=" + display()});
}

int Desktop::xdotool(const std::vector<std::string>& args, std::string* out) const {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ov::testing::run_and_wait(argv, {"DISPLAY=" + display()}, out);
}

int Desktop::visible_windows(const std::string& window_class) const {
    std::string ids;
    if (xdotool({"search", "--onlyvisible", "--classname", "^" + window_class + "$"}, &ids) != 0) return 0;
    // xdotool prints one id per line, so the newlines give the count.
    return static_cast<int>(std::count(ids.begin(), ids.end(), '\n'));
}

bool Desktop::window_visible(const std::string& window_class) const { return visible_windows(window_class) > 0; }

// True means the requests were sent, not that the windows have closed; a caller has to watch for
// that.
bool Desktop::request_close(const std::string& window_class) const {
    std::string ids;
    if (xdotool({"search", "--onlyvisible", "--classname", "^" + window_class + "$"}, &ids) != 0) return false;
    Display* d = XOpenDisplay(display().c_str());
    if (!d) return false;
    Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False), del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    std::size_t pos = 0;
    while (pos < ids.size()) {
        std::size_t end = ids.find('\n', pos);
        std::string id = ids.substr(pos, end - pos);
        // A last id without a newline ends the loop here instead of wrapping round npos + 1 to 0.
        pos = end == std::string::npos ? ids.size() : end + 1;
        if (id.empty()) continue;
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = std::stoul(id);
        ev.xclient.message_type = protocols;
        // Format 32 data is handed to Xlib as longs, whatever their size on the platform, hence
        // the data.l fields.
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(del);
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
    }
    XFlush(d);
    XCloseDisplay(d);
    return true;
}

void Desktop::click(int x, int y, int button) const {
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
}

void Desktop::move_pointer(int x, int y) const { xdotool({"mousemove", std::to_string(x), std::to_string(y)}); }

void Desktop::keys(const std::vector<std::string>& names) const {
    std::vector<std::string> args{"key", "--delay", "120"};
    args.insert(args.end(), names.begin(), names.end());
    xdotool(args);
}

void Desktop::type_text(const std::string& text) const { xdotool({"type", "--delay", "60", text}); }

namespace {
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        // Skips empty lines, so the newline that ends the output adds no entry.
        if (end > pos) out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}
}  // namespace

std::vector<Desktop::ShownWindow> Desktop::windows(const std::string& window_class) const {
    std::string ids;
    if (xdotool({"search", "--onlyvisible", "--classname", "^" + window_class + "$"}, &ids) != 0) return {};
    std::vector<ShownWindow> found;
    for (const auto& id : lines_of(ids)) {
        std::string name;
        // A window that vanished since the search fails here and is left out. The cut at the
        // newline keeps the first line of the title.
        if (xdotool({"getwindowname", id}, &name) == 0) found.push_back({id, name.substr(0, name.find('\n'))});
    }
    return found;
}

std::optional<Rect> Desktop::window_area(const std::string& window_class) const {
    std::string ids;
    if (xdotool({"search", "--onlyvisible", "--classname", "^" + window_class + "$"}, &ids) != 0) return std::nullopt;
    const auto found = lines_of(ids);
    if (found.empty()) return std::nullopt;
    std::string shell;
    if (xdotool({"getwindowgeometry", "--shell", found.front()}, &shell) != 0) return std::nullopt;
    std::optional<int> x, y, width, height;
    // The output is KEY=value lines: "X=10" splits at index 1 and gives x = 10. Other keys are
    // ignored, and all four wanted ones must turn up.
    for (const auto& line : lines_of(shell)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const auto key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") x = value;
        if (key == "Y") y = value;
        if (key == "WIDTH") width = value;
        if (key == "HEIGHT") height = value;
    }
    if (!x || !y || !width || !height) return std::nullopt;
    return Rect{*x, *y, *width, *height};
}

std::optional<Rect> Desktop::placed_tray_icon(const std::string& tray_class) const {
    std::optional<Rect> before;
    std::optional<Rect> placed;
    // On the 1280 pixel wide screen an icon 32 wide fits at x=1248 but not at 1249. A size of 1 or
    // less is taken as not laid out yet.
    const auto on_screen = [](const Rect& r) {
        return r.width > 1 && r.height > 1 && r.x >= 0 && r.y >= 0 && r.x + r.width <= kWidth &&
               r.y + r.height <= kHeight;
    };
    eventually(
        [&] {
            auto now = window_area(tray_class);
            // Two looks in a row must agree. As before also takes an empty result, an icon that
            // vanishes in between has to be seen twice again.
            if (now && on_screen(*now) && now == before) placed = now;
            before = now;
            return placed.has_value();
        },
        std::chrono::seconds(10));
    return placed;
}

bool Desktop::keys_to(const std::string& window_id, const std::vector<std::string>& names) const {
    // No window manager here: the focus is set directly.
    if (xdotool({"windowfocus", window_id}) != 0) return false;
    keys(names);
    return true;
}

bool Desktop::keyboard_grabbed() const {
    Display* d = XOpenDisplay(display().c_str());
    if (!d) return false;
    // Probes by trying to take the keyboard itself: AlreadyGrabbed means another client has it. A
    // grab that succeeds is given back at once, so the probe does not keep keys from the program.
    const int r = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (r == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
    XCloseDisplay(d);
    return r == AlreadyGrabbed;
}

std::optional<unsigned> Desktop::pixel(int x, int y) const {
    Display* d = XOpenDisplay(display().c_str());
    if (!d) return std::nullopt;
    std::optional<unsigned> colour;
    // The point must lie on the screen: XGetImage outside the root window raises an X error, which
    // by default ends the process.
    if (XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap)) {
        colour = static_cast<unsigned>(XGetPixel(image, 0, 0) & 0xffffff);
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return colour;
}

std::optional<std::string> Desktop::clipboard_text() const {
    Display* d = XOpenDisplay(display().c_str());
    if (!d) return std::nullopt;
    // Never mapped; it exists to receive the selection as a property.
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False),
         into = XInternAtom(d, "OV_TEST_CLIPBOARD", False);
    XConvertSelection(d, clipboard, utf8, into, w, CurrentTime);
    XFlush(d);
    std::optional<std::string> text;
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        // XPending does not block, whereas XNextEvent on an empty queue would wait past the
        // deadline.
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type != SelectionNotify) continue;
            answered = true;
            // No property means nobody owns the clipboard or the owner refused the conversion, so
            // the result stays empty without waiting out the deadline.
            if (ev.xselection.property == None) break;
            Atom type;
            int format;
            unsigned long count, left;
            unsigned char* data = nullptr;
            // The length is counted in 32-bit units, so 1 << 20 reads up to 4 MiB.
            if (XGetWindowProperty(d, w, into, 0, 1 << 20, False, AnyPropertyType, &type, &format, &count, &left,
                                   &data) == Success &&
                data) {
                text = std::string(reinterpret_cast<char*>(data), count);
                XFree(data);
            }
            break;
        }
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return text;
}

bool Desktop::screenshot(const std::filesystem::path& png) const {
    std::filesystem::create_directories(png.parent_path());
    return ov::testing::run_and_wait({"/usr/bin/import", "-window", "root", "-display", display(), png.string()}) == 0;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Tested before the clock, so done runs at least once even with a zero timeout, and once
        // more after the last sleep. A slow done can overrun the timeout.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<std::string> copied_page_text(const Desktop& desktop) {
    // The click puts the focus in the page, so that select all applies to its text.
    desktop.click(8, 300, 1);
    desktop.keys({"ctrl+a", "ctrl+c"});
    // The web view takes the clipboard some time after the key; asked at
    // once, the clipboard may still be on its way to the copy and answer
    // nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return desktop.clipboard_text();
}

std::optional<Rect> tray_icon_area(const std::string& log) {
    static const std::regex line(
        R"(menu-bar icon embedded embedded=true x=(-?\d+) y=(-?\d+) width=(\d+) height=(\d+))");
    std::optional<Rect> found;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        Rect r{std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])};
        // Later matches overwrite earlier ones, but a last line with width=1 leaves the previous
        // real size in place.
        if (r.width > 1 && r.height > 1) found = r;
    }
    return found;
}

}  // namespace ov::host_app::testing
