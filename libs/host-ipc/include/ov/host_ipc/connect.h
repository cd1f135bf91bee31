// Connecting to a daemon socket that may not be bound yet: the agent starts
// with the user's session and often comes up before the daemon does.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "ov/base/error.h"
#include "ov/host_ipc/unix_socket.h"

namespace ov::host_ipc {

// The agent's patience: 120 attempts one second apart, at most 119 s of waiting.
inline constexpr std::uint32_t kAgentConnectAttempts = 120;
inline constexpr std::chrono::milliseconds kAgentConnectDelay{1000};

// Connects to `path`, trying up to `attempts` times (at least once) with
// `delay` between attempts and no wait after the last. On failure returns the
// last attempt's error, "connect <path>: <system error>".
asio::awaitable<Result<UnixSocket>> connect_with_retry(const std::filesystem::path& path,
                                                       std::uint32_t attempts,
                                                       std::chrono::steady_clock::duration delay);

}  // namespace ov::host_ipc
