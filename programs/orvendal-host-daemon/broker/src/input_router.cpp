#include "ov/host_daemon/broker/input_router.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include "broker_log.h"
#include "ov/base/thread.h"

namespace ov::host_daemon::broker {
namespace {

using host_ipc::AgentBound;
using proto::HostControlCmd;
using proto::InputEvent;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The root actions whose tools still run. A viewer can send the same
// command as fast as its stream carries it, and each start is a child
// process and a thread that waits for it: one tool per action runs at a
// time, and a repeat while it runs asks for nothing that is not already
// under way, so it starts nothing. Shared with the threads that reap them.
enum class RootAction : std::size_t { reboot, shutdown, logoff };

struct RunningRootActions {
    std::mutex mu;
    std::array<bool, 3> running{};
};

// An action's mark as running, from its start until its tool is reaped (or
// at once when no tool could be started).
class RootActionClaim {
public:
    // None while the action's tool still runs.
    static std::optional<RootActionClaim> take(std::shared_ptr<RunningRootActions> all, RootAction action) {
        {
            std::lock_guard lock(all->mu);
            auto& running = all->running[static_cast<std::size_t>(action)];
            if (running) return std::nullopt;
            running = true;
        }
        return RootActionClaim(std::move(all), action);
    }
    RootActionClaim(RootActionClaim&& other) noexcept : all_(std::move(other.all_)), action_(other.action_) {}
    RootActionClaim& operator=(RootActionClaim&&) = delete;
    ~RootActionClaim() {
        if (!all_) return;
        std::lock_guard lock(all_->mu);
        all_->running[static_cast<std::size_t>(action_)] = false;
    }

private:
    RootActionClaim(std::shared_ptr<RunningRootActions> all, RootAction action)
        : all_(std::move(all)), action_(action) {}
    std::shared_ptr<RunningRootActions> all_;
    RootAction action_;
};

// The child is waited for on a thread of its own, so the router, and every
// task on the session's strand with it, goes on while the tool runs. The
// thread holds everything it uses, the action's claim included; a tool that
// has not ended in time is killed.
void reap_in_background(platform::system::StartedTool tool, std::string what, std::chrono::milliseconds limit,
                        RootActionClaim claim) {
    auto process = std::make_shared<platform::system::StartedTool>(std::move(tool));
    auto held = std::make_shared<RootActionClaim>(std::move(claim));
    auto reap = [process, what, limit, held] {
        auto& tool = *process;
        auto exit = tool.process->wait_for(limit);
        if (!exit) {
            broker_log().warn(what + " could not be waited for", "command", tool.command, "error", exit.error());
            return;
        }
        if (!*exit) {
            auto killed = tool.process->kill();
            broker_log().error(what + " still running at its time limit; killed", "command", tool.command, "limit_ms",
                               static_cast<std::int64_t>(limit.count()), "killed",
                               killed ? killed->to_string() : killed.error().to_string());
            return;
        }
        if (!(*exit)->success())
            broker_log().warn(what + " exited with a failure", "command", tool.command, "status", (*exit)->to_string());
    };
    try {
        spawn_thread("ov-root-reaper", reap).detach();
    } catch (const std::system_error& e) {
        // No thread to wait on: the child is ended here rather than left.
        broker_log().error(what + " could not be waited for; killed", "command", process->command, "error", e.what());
        (void)process->process->kill();
    }
}

// Debug only: a viewer that repeats a command in a flood must not fill the
// daemon's log either.
void log_still_running(const char* name) {
    broker_log().debug(std::string("viewer requested ") + name + " while its tool still runs; not started again");
}

void power_action(platform::system::SystemActions& system, bool reboot, std::chrono::milliseconds limit,
                  const std::shared_ptr<RunningRootActions>& running) {
    const char* name = reboot ? "reboot" : "shutdown";
    const char* flag = reboot ? "-r" : "-h";
    auto claim = RootActionClaim::take(running, reboot ? RootAction::reboot : RootAction::shutdown);
    if (!claim) {
        log_still_running(name);
        return;
    }
    broker_log().warn(std::string("viewer requested ") + name + "; running /sbin/shutdown " + flag + " now (root)");
    auto started = reboot ? system.restart() : system.shut_down();
    if (!started) {
        broker_log().error("failed to spawn /sbin/shutdown — daemon not root?", "error", started.error());
        return;
    }
    broker_log().info(std::string("/sbin/shutdown ") + flag + " now spawned");
    reap_in_background(std::move(*started), std::string("/sbin/shutdown ") + flag + " now", limit, std::move(*claim));
}

void log_off(platform::system::SystemActions& system, std::uint32_t uid, std::chrono::milliseconds limit,
             const std::shared_ptr<RunningRootActions>& running) {
    auto claim = RootActionClaim::take(running, RootAction::logoff);
    if (!claim) {
        log_still_running("logoff");
        return;
    }
    broker_log().warn("viewer requested logoff; running launchctl bootout gui/<uid> (root)", "uid", uid);
    auto started = system.log_off(static_cast<uid_t>(uid));
    if (!started) {
        broker_log().error("failed to spawn launchctl — daemon not root?", "error", started.error());
        return;
    }
    broker_log().info("launchctl bootout gui/<uid> spawned", "uid", uid);
    reap_in_background(std::move(*started), "launchctl bootout gui/<uid>", limit, std::move(*claim));
}

// The agent command for a host-control command, or none: root actions are
// run here, and refused or unknown commands are dropped without a word.
std::optional<AgentBound> host_control(HostControlCmd cmd, const InputRouterInputs& in,
                                       const std::shared_ptr<RunningRootActions>& running) {
    using R = std::optional<AgentBound>;
    const auto& policy = in.policy;
    return std::visit(
        Overloaded{
            [](HostControlCmd::SendCtrlAltDel&) -> R { return std::nullopt; },
            [](HostControlCmd::ForceKeyframe&) -> R { return AgentBound{AgentBound::ForceKeyframe{}}; },
            [](HostControlCmd::LockWorkstation&) -> R { return AgentBound{AgentBound::LockWorkstation{}}; },
            [&](HostControlCmd::Reboot&) -> R {
                power_action(*in.system, true, in.root_action_limit, running);
                return std::nullopt;
            },
            [&](HostControlCmd::Shutdown&) -> R {
                power_action(*in.system, false, in.root_action_limit, running);
                return std::nullopt;
            },
            [&](HostControlCmd::LogoffActiveSession&) -> R {
                log_off(*in.system, in.agent_uid, in.root_action_limit, running);
                return std::nullopt;
            },
            [&](HostControlCmd::SetInputDisabled& c) -> R {
                if (c.disabled && !host_engine::allowed(policy.allow_input_blocking)) return std::nullopt;
                return AgentBound{AgentBound::SetInputDisabled{c.disabled}};
            },
            [&](HostControlCmd::SetBlackout& c) -> R {
                if (c.enabled && !host_engine::allowed(policy.allow_blackout)) return std::nullopt;
                return AgentBound{AgentBound::SetBlackout{c.enabled}};
            },
            [](HostControlCmd::SetWallpaperRemoved& c) -> R {
                return AgentBound{AgentBound::SetWallpaperRemoved{c.removed}};
            },
            [](HostControlCmd::SetShowHostCursor& c) -> R { return AgentBound{AgentBound::SetShowHostCursor{c.shown}}; },
            [](HostControlCmd::SetQuality& c) -> R { return AgentBound{AgentBound::SetQuality{c.quality}}; },
            [](HostControlCmd::SetPaused& c) -> R { return AgentBound{AgentBound::SetPaused{c.paused}}; },
            [](HostControlCmd::SetDisplayResolution& c) -> R {
                return AgentBound{AgentBound::SetDisplayResolution{c.width, c.height}};
            },
            [](HostControlCmd::SetCaptureScale& c) -> R {
                return AgentBound{AgentBound::SetCaptureScale{c.width, c.height}};
            },
            [](HostControlCmd::SetMonitor& c) -> R { return AgentBound{AgentBound::SetMonitor{std::move(c.id)}}; },
            [](HostControlCmd::OpenSystemPanel& c) -> R { return AgentBound{AgentBound::OpenSystemPanel{c.panel}}; },
            [](HostControlCmd::Unknown&) -> R { return std::nullopt; },
        },
        static_cast<HostControlCmd::variant&>(cmd));
}

// The plan's clipboard and file-transfer switches hold for what the viewer
// sends too, not only for what the host sends out.
bool viewer_side_allowed(const InputEvent& event, const host_engine::SessionPolicy& policy) {
    const bool clipboard = host_engine::allowed(policy.allow_clipboard);
    const bool files = host_engine::allowed(policy.allow_file_transfer);
    if (std::holds_alternative<InputEvent::ClipboardText>(event) && !clipboard) {
        broker_log().debug("viewer clipboard text dropped: clipboard not allowed");
        return false;
    }
    if (std::holds_alternative<InputEvent::ClipboardImage>(event) && !clipboard) {
        broker_log().debug("viewer clipboard image dropped: clipboard not allowed");
        return false;
    }
    if (std::holds_alternative<InputEvent::SetClipboardFiles>(event) && (!clipboard || !files)) {
        broker_log().debug("viewer clipboard files dropped: clipboard or file transfer not allowed");
        return false;
    }
    if (std::holds_alternative<InputEvent::FileOp>(event) && !files) {
        broker_log().debug("viewer file operation dropped: file transfer not allowed");
        return false;
    }
    return true;
}

}  // namespace

asio::awaitable<void> input_router(InputRouterInputs inputs) {
    auto running = std::make_shared<RunningRootActions>();
    for (;;) {
        auto event = co_await inputs.input.recv();
        if (!event) break;
        std::optional<AgentBound> command;
        if (auto* control = std::get_if<InputEvent::HostControl>(&*event)) {
            command = host_control(std::move(control->cmd), inputs, running);
        } else if (viewer_side_allowed(*event, inputs.policy)) {
            command = AgentBound{AgentBound::InjectInput{std::move(*event)}};
        }
        if (!command) continue;
        // A closed agent queue drops the command; draining goes on.
        auto sent = co_await inputs.agent.send(std::move(*command));
        (void)sent;
    }
    inputs.agent = {};
}

}  // namespace ov::host_daemon::broker
