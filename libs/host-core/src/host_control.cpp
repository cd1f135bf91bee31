#include "ov/host_core/host_control.h"

#include <asio/post.hpp>

#include "log_target.h"
#include "ov/proto/json.h"

namespace ov::host_core {

proto::HostControlResult host_control_result_for(const proto::HostControlCmd& command, std::optional<Error> error) {
    proto::HostControlResult result;
    result.cmd = std::string(proto::host_control_cmd_kind(command));
    if (error) result.error = outermost(*error);
    return result;
}

HostControlJobs::HostControlJobs(asio::any_io_executor pool, HostControlServices services)
    : pool_(pool), input_block_(asio::make_strand(pool)),
      services_(std::make_shared<const HostControlServices>(std::move(services))) {}

namespace {

void send_result(ResultSender& results, proto::HostControlResult result) {
    // Closed: the session has ended and nobody reads results any more.
    results.send_blocking(std::move(result));
}

}  // namespace

std::string outermost(const Error& error) {
    auto chain = error.chain();
    return chain.empty() ? error.cause() : chain.front();
}

Status run_host_command(const HostControlServices& services, const proto::HostControlCmd& command) {
    using C = proto::HostControlCmd;
    auto& system = *services.system;
    return std::visit(
        [&](const auto& c) -> Status {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, C::SendCtrlAltDel>) {
                return fail("Ctrl+Alt+Del has no equivalent on this platform");
            } else if constexpr (std::is_same_v<T, C::LockWorkstation>) {
                return system.display_sleep();
            } else if constexpr (std::is_same_v<T, C::Reboot>) {
                return system.restart_from_session();
            } else if constexpr (std::is_same_v<T, C::OpenSystemPanel>) {
                return system.open_panel(c.panel);
            } else if constexpr (std::is_same_v<T, C::Unknown>) {
                return fail("unknown host-control command (upgrade host)");
            } else if constexpr (std::is_same_v<T, C::SetBlackout>) {
                // Nothing would be blacked out: a success here would tell the
                // viewer the screen is hidden when it is not.
                return fail("set_blackout is not supported in the in-app host mode");
            } else if constexpr (std::is_same_v<T, C::LogoffActiveSession>) {
                return fail("logoff_active_session is not supported in the in-app host mode");
            } else if constexpr (std::is_same_v<T, C::Shutdown>) {
                return fail("shutdown is not supported in the in-app host mode");
            } else if constexpr (std::is_same_v<T, C::SetDisplayResolution>) {
                return fail("set_display_resolution is not supported in the in-app host mode");
            } else {
                return fail(std::string(proto::host_control_cmd_kind(command)) +
                            " is not supported in the in-app host mode");
            }
        },
        static_cast<const proto::host_control_cmd::Variant&>(command));
}

void HostControlJobs::start_command(proto::HostControlCmd command, ResultSender results) {
    using C = proto::HostControlCmd;
    if (auto* block = std::get_if<C::SetInputDisabled>(&command)) {
        const bool disabled = block->disabled;
        asio::post(input_block_, [services = services_, command = std::move(command), results = std::move(results),
                                  disabled]() mutable {
            auto outcome = services->set_input_disabled(disabled);
            if (!outcome) log().warn("set_input_disabled failed", "error", outermost(outcome.error()), "disabled", disabled);
            send_result(results, host_control_result_for(command, outcome ? std::nullopt
                                                                           : std::optional<Error>(outcome.error())));
        });
        return;
    }
    if (auto* wallpaper = std::get_if<C::SetWallpaperRemoved>(&command)) {
        const bool removed = wallpaper->removed;
        asio::post(pool_, [command = std::move(command), results = std::move(results), removed]() mutable {
            Error error("set-wallpaper-removed not supported on this platform");
            log().warn("set_wallpaper_removed failed", "error", error.cause(), "removed", removed);
            send_result(results, host_control_result_for(command, error));
        });
        return;
    }
    asio::post(pool_, [services = services_, command = std::move(command), results = std::move(results)]() mutable {
        auto outcome = run_host_command(*services, command);
        if (!outcome)
            log().warn("host control failed", "other", proto::to_json(command), "error", outermost(outcome.error()));
        send_result(results,
                    host_control_result_for(command, outcome ? std::nullopt : std::optional<Error>(outcome.error())));
    });
}

void HostControlJobs::start_clipboard_write(std::string text) {
    asio::post(pool_, [services = services_, text = std::move(text)] {
        auto outcome = services->write_clipboard(text);
        if (!outcome) log().warn("clipboard write failed", "error", outcome.error().to_string());
    });
}

void HostControlJobs::start_input_restore() {
    asio::post(input_block_, [services = services_] {
        auto outcome = services->set_input_disabled(false);
        if (!outcome)
            log().warn("cleanup: set_input_disabled(false) failed — host may need a reboot to recover its input",
                       "error", outermost(outcome.error()));
    });
}

}  // namespace ov::host_core
