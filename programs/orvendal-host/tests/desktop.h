// A private desktop for the program: Xvfb, a tray host (trayer) and the
// tools that look at and drive it (xdotool, import), all on that display.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ov/testing/fixtures.h"

namespace ov::host_app::testing {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

class Desktop {
public:
    Desktop();
    const std::string& display() const { return xvfb_.display(); }

    // Whether a window of this class (instance name, a pattern) is shown.
    bool window_visible(const std::string& window_class) const;
    // How many windows of the class are shown (a popped-up menu counts).
    int visible_windows(const std::string& window_class) const;
    // Asks the shown windows of the class to close, as a window manager's
    // close button does.
    bool request_close(const std::string& window_class) const;
    void click(int x, int y, int button) const;
    void move_pointer(int x, int y) const;
    void keys(const std::vector<std::string>& names) const;
    // Types the characters as keystrokes into whatever holds the keyboard.
    void type_text(const std::string& text) const;
    struct ShownWindow {
        std::string id;
        std::string title;
    };
    // The shown windows of the class.
    std::vector<ShownWindow> windows(const std::string& window_class) const;
    // Where the first shown window of the class lies on the screen now.
    std::optional<Rect> window_area(const std::string& window_class) const;
    // The menu-bar icon's window (its class is the tray's id) once the tray
    // host has placed it: wholly on the screen, and where it was at the look
    // before. The shell logs where the icon embedded, but the tray host may
    // still move it then (trayer grows towards the left as an icon joins), so
    // a click at the logged place can miss the icon.
    std::optional<Rect> placed_tray_icon(const std::string& tray_class) const;
    // Gives the keyboard to the window and types the keys there.
    bool keys_to(const std::string& window_id, const std::vector<std::string>& names) const;
    // Whether another client holds the keyboard (a popped-up menu does, once
    // it takes keys).
    bool keyboard_grabbed() const;
    bool screenshot(const std::filesystem::path& png) const;
    // The colour of one pixel of the screen, as 0xRRGGBB.
    std::optional<unsigned> pixel(int x, int y) const;
    // The text on the clipboard (the CLIPBOARD selection), none when nobody
    // offers one within a few seconds.
    std::optional<std::string> clipboard_text() const;

private:
    int xdotool(const std::vector<std::string>& args, std::string* out = nullptr) const;
    static constexpr int kWidth = 1280, kHeight = 800;
    ov::testing::XvfbServer xvfb_;
    ov::testing::ChildProcess tray_host_;
};

// Polls `done` every 50 ms until it holds or the time is up.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// What the page in the program's window shows, read back from the page
// itself as a user copies it: a click on the window's left margin, select
// all, copy; none when nothing reaches the clipboard.
std::optional<std::string> copied_page_text(const Desktop& desktop);

// The icon's place on screen from the shell's last "menu-bar icon embedded"
// line in `log` that has a real size.
std::optional<Rect> tray_icon_area(const std::string& log);

}  // namespace ov::host_app::testing
