/*
 * Applies one decoded daemon command at a time. Injected input and the choice of monitor go
 * through the input thread's queue; the other kinds take effect before apply returns, either as a
 * value stored in the cells shared with the worker threads or as a call on the host actions. A
 * failed host action is logged and not returned, so it does not end the link. Once reading fails,
 * inbound_task calls end_of_link instead of apply.
 */
#include "ov/host_agent/command_dispatch.h"

#include <type_traits>

#include "ov/base/log.h"
#include "ov/proto/json.h"
#include "log_target.h"

namespace ov::host_agent {
namespace {

using AB = host_ipc::AgentBound;

// Kinds that have no effect on this platform.
template <class C>
constexpr bool kNotHandled =
    std::is_same_v<C, AB::SetBlackout> || std::is_same_v<C, AB::SetShowHostCursor> ||
    std::is_same_v<C, AB::SetFileTransferUnrestricted> || std::is_same_v<C, AB::FileOp> ||
    std::is_same_v<C, AB::FileTransferChunk> || std::is_same_v<C, AB::FileTransferDownloadCredit> ||
    std::is_same_v<C, AB::SetBlackoutLists> || std::is_same_v<C, AB::SetClipboardFiles> ||
    std::is_same_v<C, AB::SetAudioCapture> || std::is_same_v<C, AB::Shutdown>;

}  // namespace

asio::awaitable<void> CommandDispatcher::apply(const host_ipc::AgentBound& command) {
    // A gone input thread drops the command; the daemon is not told.
    std::optional<host_session::InputCmd> to_input;
    if (auto* inject = std::get_if<AB::InjectInput>(&command.variant())) {
        to_input.emplace(host_session::InputCmd::Event{inject->event});
    } else if (auto* monitor = std::get_if<AB::SetMonitor>(&command.variant())) {
        // The cell is set before the send, so its readers see the new monitor even while the input
        // queue is full. Events that arrive later are queued behind SetActiveMonitor, which keeps
        // the two in the daemon's order.
        cells_.selected_monitor->set(monitor->id);
        to_input.emplace(host_session::InputCmd::SetActiveMonitor{monitor->id});
    } else {
        apply_now(command);
    }
    if (to_input) (void)co_await input_.send(std::move(*to_input));
}

void CommandDispatcher::apply_now(const host_ipc::AgentBound& command) {
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, AB::HeartbeatPing>) {
            } else if constexpr (std::is_same_v<C, AB::InjectInput> || std::is_same_v<C, AB::SetMonitor>) {
                // The input thread's commands, sent by apply().
            } else if constexpr (std::is_same_v<C, AB::ForceKeyframe>) {
                // Storing true again changes nothing, so requests made while the flag is still up
                // merge into one.
                cells_.force_keyframe->store(true);
            } else if constexpr (std::is_same_v<C, AB::SetQuality>) {
                cells_.quality->store(static_cast<std::uint8_t>(c.quality));
            } else if constexpr (std::is_same_v<C, AB::LockWorkstation>) {
                if (auto r = actions_.lock_workstation(); !r) kLog.warn("lock_workstation failed", "error", r.error());
            } else if constexpr (std::is_same_v<C, AB::SetInputDisabled>) {
                if (auto r = actions_.set_input_disabled(c.disabled); !r)
                    kLog.warn("set_input_disabled failed", "error", r.error());
            } else if constexpr (std::is_same_v<C, AB::SetWallpaperRemoved>) {
                kLog.warn("set_wallpaper_removed failed", "error", kWallpaperUnsupported);
            } else if constexpr (std::is_same_v<C, AB::SetPaused>) {
                // The first picture after a resume must be decodable alone:
                // the request goes first, so no picture can slip in between.
                if (!c.paused) cells_.force_keyframe->store(true);
                cells_.paused->store(c.paused);
            } else if constexpr (std::is_same_v<C, AB::SetDisplayResolution>) {
                set_display_resolution(c.width, c.height);
            } else if constexpr (std::is_same_v<C, AB::SetCaptureScale>) {
                // Both sides must be non-zero to set a scale: 1280 x 720 is stored, while 0 x 0 or
                // 1280 x 0 clears it.
                if (c.width != 0 && c.height != 0)
                    cells_.capture_scale->set(host_session::CaptureScale{c.width, c.height});
                else
                    cells_.capture_scale->set(std::nullopt);
            } else if constexpr (std::is_same_v<C, AB::SetVideoHeld>) {
                cells_.video_hold->set(c.held);
            } else if constexpr (std::is_same_v<C, AB::SetBitrate>) {
                cells_.bitrate_kbps->store(c.kbps);
            } else if constexpr (std::is_same_v<C, AB::OpenSystemPanel>) {
                if (auto r = actions_.open_system_panel(c.panel); !r)
                    kLog.warn("open_system_panel failed", "error", r.error(), "panel", proto::written_name(c.panel));
            } else {
                // A new command kind stops the build here until it gets a branch above or an entry
                // in kNotHandled. Shutdown is in that list, so it does not end the agent by
                // itself.
                static_assert(kNotHandled<C>, "every command kind is either applied or not handled");
                // Writing the command as JSON walks all of it, file chunks included, so that is
                // done only when debug logging is on.
                if (kLog.enabled(log::Level::debug)) kLog.debug("AgentBound not handled in v1", "other", proto::to_json(command));
            }
        },
        command.variant());
}

// The command names no monitor, so the switch applies to the one last stored by SetMonitor.
void CommandDispatcher::set_display_resolution(std::uint32_t width, std::uint32_t height) {
    auto size = actions_.set_display_resolution(cells_.selected_monitor->get(), width, height);
    if (!size) {
        kLog.warn("set_display_resolution failed", "error", size.error(), "width", width, "height", height);
        return;
    }
    // This is the size now in force, not the request: for 0 x 0 it shows the mode that was put
    // back.
    kLog.info("set display resolution", "w", size->first, "h", size->second);
    // Reached only after a successful switch; a failed one returns above and asks for no keyframe.
    cells_.force_keyframe->store(true);
}

// The stop flag goes up first, so the workers sharing it can wind down while the display mode is
// put back. An error is dropped here because release_local_changes makes the same call later and
// logs its failure.
void CommandDispatcher::end_of_link() {
    cells_.stop->store(true);
    (void)actions_.set_display_resolution(std::nullopt, 0, 0);
}

}  // namespace ov::host_agent
