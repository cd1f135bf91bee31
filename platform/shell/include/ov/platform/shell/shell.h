// The desktop-application shell: one native window holding the system web
// view, the page served from files stored in the program, a command bridge
// and events between the page and native code, a menu-bar icon and a link
// opener. The application's logic is written against this interface; gtk/
// holds the GTK 3 + WebKitGTK backend, and no toolkit header appears here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/error.h"
#include "ov/platform/shell/page_files.h"
#include "ov/platform/shell/reply.h"

namespace ov::platform::shell {

// Straight RGBA pixels, 8 bits per channel, row after row.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    bool operator==(const Image&) const = default;
};

struct Colour {
    std::uint8_t red = 0, green = 0, blue = 0;
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string path = "/";  // the address path the page is shown at
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool visible = true;
    // What the window and the web view show before the page has drawn.
    std::optional<Colour> background;
};

struct AppConfig {
    std::string identifier;
    std::string product_name;
    std::string version;
    WindowConfig window;
    std::optional<Image> default_icon;
    const PageFiles* pages = nullptr;
    // The web view keeps its storage (local storage, caches) here, so the
    // page's local storage survives restarts.
    std::string storage_dir;
};

struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TrayClick {
    enum class Phase { press, double_press, release };
    int button = 1;  // 1 primary, 2 middle, 3 secondary
    Phase phase = Phase::release;
};

struct TrayConfig {
    std::string id;
    Image image;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    // The secondary button opens the menu; the primary one only reports.
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayClick& click)> on_click;
};

// One page call as the bridge delivers it. `window` is the label of the
// calling window; `args_json` is a JSON object (at least "{}").
struct Call {
    std::string window;
    std::string command;
    std::string args_json;
    Reply reply;
};

// The application handle given to every hook. Window and icon operations run
// on the main thread; emit_all, run_on_main and spawn_task may be called from
// any thread.
class Shell {
public:
    virtual ~Shell() = default;

    virtual bool has_window(std::string_view label) const = 0;
    virtual Status show_window(std::string_view label) = 0;
    virtual Status hide_window(std::string_view label) = 0;
    virtual Status focus_window(std::string_view label) = 0;
    virtual Status unminimize_window(std::string_view label) = 0;
    virtual Result<bool> window_visible(std::string_view label) const = 0;

    virtual const Image* default_window_icon() const = 0;
    virtual Status install_tray(TrayConfig config) = 0;
    virtual bool has_tray(std::string_view id) const = 0;
    virtual Status set_tray_image(std::string_view id, const Image& image) = 0;
    virtual Status set_tray_tooltip(std::string_view id, std::string_view text) = 0;

    // Delivers a named event with a JSON payload to the page of every window.
    virtual Status emit_all(std::string_view event, std::string_view json_payload) = 0;

    virtual bool on_main_thread() const = 0;
    // Runs fn on the main thread and waits for it; on the main thread itself
    // it runs fn at once, so a caller there never waits on its own loop. Once
    // the loop is ending fn is dropped and the call returns at once, also for
    // a caller that was already waiting: fn never runs on another thread.
    virtual void run_on_main(std::function<void()> fn) = 0;
    // The application's background work (command tasks, start-up tasks).
    // run() waits for every one of them before it returns, so what they use
    // may go once it has; none starts once the loop has ended.
    virtual void spawn_task(std::string name, std::function<void()> fn) = 0;

    // Ends the event loop; the process then exits with `status`.
    virtual void exit(int status) = 0;
};

enum class RunEvent { ready, reopen, exit_requested };

// What the application registers before the shell is built.
struct Hooks {
    // Opens an address outside the web view (links the page leaves).
    std::function<Status(const std::string& url)> open_link;
    // A close request of a window; false refuses it.
    std::function<bool(Shell& shell, const std::string& label)> on_close_requested;
    // Runs once the loop is ready and the window exists.
    std::function<void(Shell& shell)> setup;
    // True when the command is the application's; otherwise the bridge
    // answers the call with its own failure.
    std::function<bool(Shell& shell, Call& call)> commands;
    // `reopen` carries whether any window is visible.
    std::function<void(Shell& shell, RunEvent event, bool any_visible)> on_run_event;
};

class ShellApp {
public:
    virtual ~ShellApp() = default;
    // Runs the event loop on the calling (main) thread until exit(), waits
    // for the tasks of spawn_task, and returns the exit status.
    virtual int run() = 0;
};

// The GTK 3 + WebKitGTK backend. The display comes from the environment the
// toolkit reads (DISPLAY); it fails when no display can be opened.
Result<std::unique_ptr<ShellApp>> build_gtk_shell(const AppConfig& config, Hooks hooks);

// Calls under this prefix are the shell's own services, not the
// application's commands: "shell:app_version", "shell:window_hide",
// "shell:window_minimize", "shell:window_close", "shell:window_destroy" (the
// calling window; both are close requests that the close handler decides,
// as the window manager's are) and "shell:open_url" {url} (the four address kinds of the
// link opener). Any other shell service is refused.
inline constexpr std::string_view kShellServicePrefix = "shell:";

// The custom scheme and host the stored page files are served from.
inline constexpr std::string_view kPageScheme = "orvendal";
inline constexpr std::string_view kPageOrigin = "orvendal://app";

}  // namespace ov::platform::shell
