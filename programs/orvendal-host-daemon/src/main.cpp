// orvendal-host-daemon: the root service. Takes no arguments; runs until it
// is killed, or ends with status 1 when a socket cannot be bound.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ov/base/log.h"
#include "ov/base/process_runner.h"
#include "ov/host_daemon/broker/run_session.h"
#include "ov/host_daemon/daemon.h"
#include "ov/host_daemon/provision.h"
#include "ov/host_ipc/socket_paths.h"
#include "ov/platform/system/system_actions.h"

int main() {
    using namespace ov::host_daemon;
    if (auto logging = ov::log::init({}); !logging) {
        std::fprintf(stderr, "%s\n", logging.error().to_string().c_str());
        return 1;
    }

    auto machine = ov::platform::machine::make_linux_machine_info();
    auto console = ov::platform::console::make_sd_login_console_user();
    const auto system_dir = ov::host_ipc::system_dir();
    StateStore state(system_dir);
    BlockingPool blocking;
    DaemonEnv env{system_dir, state, *machine, *console, OV_DAEMON_DEFAULT_CONDUCTOR_URL, blocking,
                  imp::periods_from_env(*machine)};
    PeerAccess access(*console);

    // The one real process runner: the root actions a viewer may ask for
    // (restart, shut down, log off) start their tools through it.
    auto runner = ov::make_system_process_runner();
    auto system = ov::platform::system::make_linux_system_actions(*runner);
    broker::BrokerEnv broker_env{system.get(), provision::display_name(*machine),
                                 provision::stable_fingerprint(*machine), {}, broker::kRootActionLimit};

    asio::io_context io;
    int status = 0;
    asio::co_spawn(io, imp::run(env, access, broker::session_run(std::move(broker_env))),
                   [&](std::exception_ptr failure, ov::Status result) {
                       if (failure || !result) {
                           std::fprintf(stderr, "%s\n",
                                        failure ? "daemon start-up failed" : result.error().to_string().c_str());
                           status = 1;
                       }
                       io.stop();
                   });
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < 4; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    io.stop();
    workers.clear();
    // The tasks still suspended are left as they are: the process ends here,
    // without taking the runtime apart around them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
