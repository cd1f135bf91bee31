// The daemon and the agent beside the program, as an installed machine runs
// them: both on the account's system folder, the daemon unenrolled (so it
// runs the plan the program hands it), the agent on the account's display
// with a sound server of its own, and started again whenever it ends, as
// the user's session starts it (each agent serves one daemon link).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "desktop.h"
#include "ov/testing/fixtures.h"
#include "program_account.h"
#include "program_run.h"

namespace ov::host_app::check {

class DaemonSide {
public:
    // Returns once the daemon listens on both sockets and the first agent
    // has been started; throws std::runtime_error when the daemon does not
    // come up.
    DaemonSide(const testing::Account& account, const testing::Desktop& desktop);
    // Ends the agent launcher, then the agent and the daemon, by process id.
    ~DaemonSide();
    DaemonSide(const DaemonSide&) = delete;
    DaemonSide& operator=(const DaemonSide&) = delete;

    // The daemon's log so far.
    std::string log() const { return daemon_->out(); }
    // How many of the daemon's log lines so far hold `text`.
    std::size_t lines_with(const std::string& text) const;
    int agents_started() const { return agents_started_; }

private:
    std::filesystem::path dir_;
    ov::testing::PulseServer pulse_;
    std::unique_ptr<testing::ProgramRun> daemon_;
    std::atomic<int> agents_started_{0};
    std::jthread launcher_;
};

}  // namespace ov::host_app::check
