#include "run.h"

#include <cstdio>
#include <cstdlib>
#include <variant>

#include "app_context.h"
#include "cli.h"
#include "in_process_host.h"
#include "logging.h"
#include "machine_services.h"
#include "single_launch.h"
#include "ov/base/log.h"
#include "ov/base/process_runner.h"
#include "ov/codec/ffmpeg_log.h"
#include "ov/host_ipc/socket_paths.h"
#include "ov/host_lib/clock.h"
#include "ov/host_lib/host.h"
#include "ov/host_lib/sessions.h"
#include "ov/host_lib/setup.h"
#include "ov/platform/machine/machine_info.h"
#include "ov/platform/screen/screen_services.h"
#include "ov/platform/shell/link_opener.h"

namespace ov::host_app {

namespace {
const ov::log::Target kLog{"orvendal_host_lib"};
}  // namespace

int run(int argc, char** argv) {
    auto parsed = parse_cli(argc, argv);
    if (auto* status = std::get_if<int>(&parsed)) return *status;
    const Cli cli = std::get<Cli>(parsed);
    // Read only by the device-credential calls; never saved.
    if (cli.conductor) ::setenv("OV_CONDUCTOR_URL", cli.conductor->c_str(), 1);

    auto machine = platform::machine::make_linux_machine_info();
    if (auto s = setup_logging(*machine); !s) {
        std::fprintf(stderr, "orvendal-host: cannot install logging: %s\n", s.error().to_string().c_str());
        return 101;
    }
    // One copy per user: a later launch hands its request over and ends
    // here, before it has a window, an icon or a session.
    auto launch = claim_launch(*machine, cli.tray);
    if (auto* status = std::get_if<int>(&launch)) return *status;
    auto instance = std::get<std::unique_ptr<platform::shell::RunningInstance>>(std::move(launch));
    // The in-process session's encoder speaks through FFmpeg's log: its
    // lines belong in the application's log, not on stderr.
    codec::route_ffmpeg_log();
    // The probes open X connections of their own besides the toolkit's.
    platform::screen::activate_ui_toolkit();

    auto runner = make_system_process_runner();
    const char* display = std::getenv("DISPLAY");
    DisplayPermissionProbe probe(display ? display : "");
    DesktopSettingsPanes panes(*runner);

    host_lib::Host host;
    host.app.config_dir = host_lib::default_config_dir(*machine);
    // The deployment file an installer leaves sits in the folder the daemon
    // owns; where OV_SYSTEM_DIR moves that folder, the file moves with it.
    host.app.system_support_dir = host_ipc::system_dir();
    host.app.machine = machine.get();
    host.permissions = &probe;
    host.panes = &panes;
    host_lib::SteadyClock clock;
    host.clock = &clock;
    host.daemon_socket = host_ipc::socket_path_ui(host_ipc::socket_dir());
    host.in_process_runner = make_in_process_runner(*runner, display ? display : "");
    std::unique_ptr<host_lib::ShellEventSink> events;

    platform::shell::Hooks hooks;
    hooks.open_link = [&runner](const std::string& url) -> Status {
        OV_TRY(auto program, desktop_opener());
        return platform::shell::LinkOpener(*runner, program).open(url);
    };
    hooks.on_close_requested = [](platform::shell::Shell& shell, const std::string& label) {
        return host_lib::on_close_requested(shell, label);
    };
    hooks.setup = [&](platform::shell::Shell& shell) {
        events = std::make_unique<host_lib::ShellEventSink>(shell);
        host.app.events = events.get();
        host_lib::setup(shell, host, cli.tray);
        // Later launches are heard once the window and the icon exist.
        if (instance)
            instance->serve([&shell](const platform::shell::Activation& activation) {
                shell.run_on_main([&] { host_lib::on_later_launch(shell, activation); });
            });
    };
    hooks.commands = [&host](platform::shell::Shell& shell, platform::shell::Call& call) {
        return host_lib::dispatch(shell, host, call);
    };
    hooks.on_run_event = [&instance](platform::shell::Shell& shell, platform::shell::RunEvent event,
                                     bool any_visible) {
        // The loop has ended and this copy shows nothing more: a launch from
        // now on is the next copy, not a request that would go unanswered
        // while the last tasks end.
        if (event == platform::shell::RunEvent::exit_requested) instance.reset();
        host_lib::on_run_event(shell, event, any_visible);
    };

    auto storage = host.app.config_dir ? *host.app.config_dir / "webview"
                                       : std::filesystem::temp_directory_path() / "com.orvendal.host-webview";
    auto config = build_app_context(storage);
    if (!config) {
        kLog.error("start-up failed", "error", config.error());
        return 101;
    }
    auto app = platform::shell::build_gtk_shell(*config, std::move(hooks));
    if (!app) {
        kLog.error("failed to build the application", "error", app.error());
        return 101;
    }
    const int status = (*app)->run();
    // Nothing that reports to the shell may outlive it.
    instance.reset();
    host_lib::shut_down(host);
    return status;
}

}  // namespace ov::host_app
