// Where the agent finds the daemon and the machine it captures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ov/host_ipc/connect.h"

namespace ov::host_agent {

struct AgentSettings {
    std::filesystem::path socket_path;
    std::uint32_t connect_attempts = host_ipc::kAgentConnectAttempts;
    std::chrono::milliseconds connect_delay = host_ipc::kAgentConnectDelay;
    // The display server to capture and inject into (":N" on X11).
    std::string display;
    // The sound server; empty: the one the sound library finds for this session.
    std::string audio_server;

    using EnvGetter = std::function<std::optional<std::string>(const char* name)>;

    // The socket in the run folder (moved with OV_SYSTEM_DIR), the display of
    // DISPLAY. OV_AGENT_CONNECT_ATTEMPTS and OV_AGENT_CONNECT_DELAY_MS
    // shorten the wait for the daemon in tests; a value that is not a
    // positive number keeps the default.
    static AgentSettings from_environment(const EnvGetter& getenv);
    static AgentSettings from_environment();
};

}  // namespace ov::host_agent
