// What the daemon's modules are given instead of reaching for the machine:
// the system folder, the state store, the machine identity, the console
// user, the built-in conductor endpoint, the blocking pool and the periods.
// The program's main builds the real one; tests build theirs in a temporary
// folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "ov/host_daemon/blocking.h"
#include "ov/host_daemon/state.h"
#include "ov/platform/console/console_user.h"
#include "ov/platform/machine/machine_info.h"

namespace ov::host_daemon {

struct Periods {
    std::chrono::milliseconds heartbeat{30000};
    std::chrono::milliseconds idle_wait{10000};
    std::chrono::milliseconds supersede_retry{1000};
    // The wait for a client's hello on both sockets. The agent and the
    // application write their hello as soon as they have connected; the
    // agent socket takes one client at a time, so this is what one silent
    // connection costs the next agent.
    std::chrono::milliseconds hello_timeout{2000};
    // How often the session manager looks whether the agent of a session
    // that waits for its viewer is still there.
    std::chrono::milliseconds agent_watch{250};
    // The pause before the next session after one that ended by itself
    // before a viewer paired (the relay refused, hung up or could not be
    // reached): the first, doubled after each such end up to the last. The
    // agent is back at once after every end, so without it a relay that
    // turns the host away is dialled again as fast as it answers.
    std::chrono::milliseconds retry_first_delay{1000};
    std::chrono::milliseconds retry_max_delay{15000};
    // The conductor client's limit per request, and the install exchange's.
    std::chrono::milliseconds conductor_request{15000};
    std::chrono::milliseconds install_exchange{30000};
};

struct DaemonEnv {
    std::filesystem::path system_dir;  // holds state.json, install.json and run/
    StateStore& state;
    const platform::machine::MachineInfo& machine;
    const platform::console::ConsoleUser& console;
    std::string default_conductor_url;
    BlockingPool& blocking;
    Periods periods{};

    std::string conductor_url(const DaemonState& s) const { return s.conductor_url_or(default_conductor_url); }
};

}  // namespace ov::host_daemon
