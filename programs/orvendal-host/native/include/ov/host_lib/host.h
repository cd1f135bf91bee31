// What the command bridge, the setup step and the window handlers share: the
// handle the account side works with, the managed state the setup step
// registers, and the machine-facing services the own commands use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ov/base/error.h"
#include "ov/host_lib/app_handle.h"
#include "ov/host_lib/heartbeat.h"
#include "ov/host_lib/in_process.h"
#include "ov/host_lib/session_event.h"
#include "ov/host_lib/state.h"
#include "ov/platform/shell/shell.h"

namespace ov::host_lib {

// Lets a runner's reports through to the page until the runner is retired:
// a report it was making as it was aborted would otherwise reach the page
// after the idle that follows, and show a session that is gone. close()
// waits for a report's delivery to the page in flight, which never waits
// for the main thread; the report's menu-bar change, which does, is made
// outside the gate and dropped there once the gate has closed. So close()
// may run on any thread, the main thread too, which a report in flight may
// be waiting for: the event that follows close() is the last one shown.
class ReportGate {
public:
    void pass(platform::shell::Shell& shell, LatestSessionEvent& latest, const SessionEvent& event) {
        show_on_menu_bar(shell, event, [this] { return open_.load(std::memory_order_acquire); });
        std::lock_guard lock(mu_);
        if (open_.load(std::memory_order_relaxed)) deliver(shell, latest, event);
    }
    void close() {
        std::lock_guard lock(mu_);
        open_.store(false, std::memory_order_release);
    }

private:
    std::mutex mu_;
    std::atomic<bool> open_{true};
};

// What a session start leaves running. Each slot's lock is held only for a
// swap or a take and the abort that follows.
struct SessionState {
    std::mutex in_process_mu;
    std::optional<TaskHandle> in_process_task;
    // Of the recorded runner (under in_process_mu): the gate of its reports
    // and the identity generation (AppData) it was started under.
    std::shared_ptr<ReportGate> in_process_reports;
    std::uint64_t in_process_generation = 0;
    // Runners an end or a newer start aborted, kept (under in_process_mu)
    // until they have ended: a session's teardown waits for threads that use
    // the display's and the sound server's libraries, and the process must
    // not exit under them.
    std::vector<TaskHandle> ending_in_process;
    std::mutex heartbeat_mu;
    std::optional<HeartbeatHandle> heartbeat_task;
    // The identity generation its credential belongs to (under heartbeat_mu).
    std::uint64_t heartbeat_generation = 0;
    // Written only by the daemon link (release), read with acquire loads.
    std::atomic<bool> service_connected{false};
    // What every producer last reported, for a page that opens later.
    LatestSessionEvent latest;
};

// Whether this process may record the screen and post input, without
// prompting the user.
class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;
    virtual bool screen_recording() = 0;
    virtual bool accessibility() = 0;
};

// Opens a pane of the system's settings by its address; fails only when the
// settings tool cannot be started.
class SettingsPaneOpener {
public:
    virtual ~SettingsPaneOpener() = default;
    virtual Status open(const std::string& address) = 0;
};

struct Host {
    AppHandle app;
    PermissionProbe* permissions = nullptr;
    SettingsPaneOpener* panes = nullptr;
    // Registered by the setup step before the page can call.
    std::shared_ptr<AppData> data;
    std::shared_ptr<SessionState> session;
    // The daemon's UI socket, for the link and for every request; without
    // one the setup step starts no daemon link.
    std::filesystem::path daemon_socket;
    // The link runs for the life of the process; kept so tests can stop it.
    TaskHandle daemon_link;
    std::chrono::milliseconds daemon_request_limit{5000};
    // Paces the device heartbeat; must outlive every task started with it.
    Clock* clock = nullptr;
    HeartbeatOptions heartbeat;
    // Hosts a session in this process when no daemon serves one; without it
    // such a start fails.
    InProcessRunner in_process_runner;
};

// Sends the account side's page events through the shell.
class ShellEventSink final : public EventSink {
public:
    explicit ShellEventSink(platform::shell::Shell& shell) : shell_(shell) {}
    Status emit(std::string_view event, std::string_view json_payload) override {
        return shell_.emit_all(event, json_payload);
    }

private:
    platform::shell::Shell& shell_;
};

// The command bridge's dispatcher: true when `call.command` is one of the
// application's twenty commands (exact, case-sensitive), which it then
// answers exactly once, at once or from a task; false leaves the call to the
// shell.
bool dispatch(platform::shell::Shell& shell, Host& host, platform::shell::Call& call);

// The inline commands the dispatcher carries itself, for the dispatcher and
// its tests. Each answers the call.
namespace own_commands {
void diag_log(platform::shell::Call& call);
void check_permissions(Host& host, platform::shell::Call& call);
void get_rotation_policy(Host& host, platform::shell::Call& call);
void current_session(Host& host, platform::shell::Call& call);
void open_permission_pane(Host& host, platform::shell::Call& call);
void rotate_password(platform::shell::Call& call);
}  // namespace own_commands

// A page text with control characters written as escapes (and "\" doubled),
// so it stays on its one log line.
std::string escape_controls(std::string_view text);

}  // namespace ov::host_lib
