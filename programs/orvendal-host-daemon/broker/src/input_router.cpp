#include "ov/host_daemon/broker/input_router.h"

#include <optional>
#include <string>
#include <variant>

#include "broker_log.h"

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

void power_action(platform::system::SystemActions& system, bool reboot) {
    const char* name = reboot ? "reboot" : "shutdown";
    const char* flag = reboot ? "-r" : "-h";
    broker_log().warn(std::string("viewer requested ") + name + "; running /sbin/shutdown " + flag + " now (root)");
    auto started = reboot ? system.restart() : system.shut_down();
    if (!started) {
        broker_log().error("failed to spawn /sbin/shutdown — daemon not root?", "error", started.error());
        return;
    }
    broker_log().info(std::string("/sbin/shutdown ") + flag + " now spawned");
}

void log_off(platform::system::SystemActions& system, std::uint32_t uid) {
    broker_log().warn("viewer requested logoff; running launchctl bootout gui/<uid> (root)", "uid", uid);
    auto started = system.log_off(static_cast<uid_t>(uid));
    if (!started) {
        broker_log().error("failed to spawn launchctl — daemon not root?", "error", started.error());
        return;
    }
    broker_log().info("launchctl bootout gui/<uid> spawned", "uid", uid);
}

// The agent command for a host-control command, or none: root actions are
// run here, and refused or unknown commands are dropped without a word.
std::optional<AgentBound> host_control(HostControlCmd cmd, const InputRouterInputs& in) {
    using R = std::optional<AgentBound>;
    const auto& policy = in.policy;
    return std::visit(
        Overloaded{
            [](HostControlCmd::SendCtrlAltDel&) -> R { return std::nullopt; },
            [](HostControlCmd::ForceKeyframe&) -> R { return AgentBound{AgentBound::ForceKeyframe{}}; },
            [](HostControlCmd::LockWorkstation&) -> R { return AgentBound{AgentBound::LockWorkstation{}}; },
            [&](HostControlCmd::Reboot&) -> R {
                power_action(*in.system, true);
                return std::nullopt;
            },
            [&](HostControlCmd::Shutdown&) -> R {
                power_action(*in.system, false);
                return std::nullopt;
            },
            [&](HostControlCmd::LogoffActiveSession&) -> R {
                log_off(*in.system, in.agent_uid);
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
    for (;;) {
        auto event = co_await inputs.input.recv();
        if (!event) break;
        std::optional<AgentBound> command;
        if (auto* control = std::get_if<InputEvent::HostControl>(&*event)) {
            command = host_control(std::move(control->cmd), inputs);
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
