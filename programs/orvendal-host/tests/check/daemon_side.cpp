/*
 * Runs the daemon and, from a thread of its own, one agent after another, both given the same
 * system folder. The constructor waits for the daemon's socket message before it starts the
 * launcher thread, and the destructor goes the other way round: launcher first, then daemon. The
 * log queries read the daemon's captured output.
 */
#include "daemon_side.h"

#include <sstream>
#include <stdexcept>
#include <vector>

#include "ov/testing/program_paths.h"

namespace ov::host_app::check {

namespace {

using namespace std::chrono_literals;

std::string system_dir_of(const testing::Account& account) { return (account.dir.path() / "system").string(); }

}  // namespace

DaemonSide::DaemonSide(const testing::Account& account, const testing::Desktop& desktop)
    : dir_(account.dir.path() / "app") {
    const std::string system = system_dir_of(account);
    std::filesystem::create_directories(system);
    daemon_ = std::make_unique<testing::ProgramRun>(
        std::vector<std::string>{ov::testing::beside_this_program(OV_DAEMON_PROGRAM)},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "OV_SYSTEM_DIR=" + system, "OV_LOG=info", "NO_COLOR=1"},
        dir_ / "daemon");
    // A throw here leaves no launcher behind, as that thread starts further down.
    if (!daemon_->wait_for_output("agent socket listening", 30s))
        throw std::runtime_error("the daemon did not open its sockets: " + daemon_->err());

    std::vector<std::string> agent_env = {"PATH=/usr/bin:/bin",
                                          "HOME=" + account.home.string(),
                                          "XDG_RUNTIME_DIR=" + account.runtime.string(),
                                          "OV_SYSTEM_DIR=" + system,
                                          "DISPLAY=" + desktop.display(),
                                          "PULSE_SERVER=" + pulse_.server(),
                                          "OV_LOG=info",
                                          "NO_COLOR=1"};
    // The environment is captured by copy, since the thread outlives this constructor's locals.
    launcher_ = std::jthread([this, agent_env](std::stop_token stop) {
        while (!stop.stop_requested()) {
            // Counted before the start, so the first agent's folder is agent-1.
            const int n = ++agents_started_;
            testing::ProgramRun agent({ov::testing::beside_this_program(OV_AGENT_PROGRAM)}, agent_env,
                                      dir_ / ("agent-" + std::to_string(n)));
            // Until it ends, or the launcher is ended (the run's end then
            // ends the agent).
            while (!stop.stop_requested() && agent.pid() > 0) (void)agent.wait_exit(200ms);
        }
    });
}

DaemonSide::~DaemonSide() {
    // Requests the stop and joins; the short waits in the launcher's loop let it notice the
    // request while an agent still runs.
    launcher_ = {};
    daemon_.reset();
}

std::size_t DaemonSide::lines_with(const std::string& text) const {
    std::istringstream in(daemon_->out());
    std::size_t n = 0;
    // Adds 0 or 1 per line, so a line holding the text twice counts once.
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
}

}  // namespace ov::host_app::check
