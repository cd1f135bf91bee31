// The real agent as the benchmarks run it: on a private display and sound
// server, with its system folder and home in a temporary folder, connected to
// a fake daemon there, logging warnings and errors only.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent_process.h"
#include "fake_daemon.h"
#include "ov/host_ipc/socket_paths.h"
#include "ov/testing/fixtures.h"

namespace ov::host_agent::testing {

struct BenchAgent {
    BenchAgent(const ov::testing::XvfbServer& xvfb, const ov::testing::PulseServer& pulse,
               const ov::testing::TempDir& dir, const std::string& binary)
        : daemon(host_ipc::socket_path_agent(dir.path() / "run")),
          agent(binary, dir.path(), environment(xvfb, pulse, dir)) {}

    // False, with the agent's standard error printed, when it does not
    // connect within 10 s.
    bool connected() {
        if (daemon.wait_hello(std::chrono::seconds(10))) return true;
        std::fprintf(stderr, "agent did not connect\n%s", agent.err().c_str());
        return false;
    }

    FakeDaemon daemon;
    AgentProcess agent;

private:
    static std::vector<std::string> environment(const ov::testing::XvfbServer& xvfb,
                                                const ov::testing::PulseServer& pulse,
                                                const ov::testing::TempDir& dir) {
        std::vector<std::string> env = {"DISPLAY=" + xvfb.display(), "OV_SYSTEM_DIR=" + dir.path().string(),
                                        "HOME=" + dir.path().string(), "OV_LOG=warn", "NO_COLOR=1"};
        for (const auto& e : pulse.environment()) env.push_back(e);
        return env;
    }
};

}  // namespace ov::host_agent::testing
