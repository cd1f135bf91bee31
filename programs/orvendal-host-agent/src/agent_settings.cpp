/*
 * Builds the agent's settings from variables read through a getter, so one parser serves the
 * process environment or another lookup; a number that does not parse leaves that field at its
 * default.
 */
#include "ov/host_agent/agent_settings.h"

#include <charconv>
#include <cstdlib>

#include "ov/host_ipc/socket_paths.h"

namespace ov::host_agent {
namespace {

std::optional<std::uint32_t> positive(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::uint32_t value = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // The whole text must be a decimal number from 1 to 4294967295: "20" gives 20, while "", "0",
    // "-5", "20ms" and "4294967296" give nothing.
    if (ec != std::errc() || ptr != end || value == 0) return std::nullopt;
    return value;
}

}  // namespace

AgentSettings AgentSettings::from_environment(const EnvGetter& getenv) {
    AgentSettings s;
    s.socket_path = host_ipc::socket_path_agent(host_ipc::socket_dir());
    if (auto n = positive(getenv("OV_AGENT_CONNECT_ATTEMPTS"))) s.connect_attempts = *n;
    if (auto ms = positive(getenv("OV_AGENT_CONNECT_DELAY_MS"))) s.connect_delay = std::chrono::milliseconds(*ms);
    s.display = getenv("DISPLAY").value_or("");
    return s;
}

AgentSettings AgentSettings::from_environment() {
    return from_environment([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    });
}

}  // namespace ov::host_agent
