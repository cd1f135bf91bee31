// The machine-facing services of an in-app session on this platform: X11
// capture, cursor and input injection, the local input block, PulseAudio
// system audio and the system tools.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "ov/base/process_runner.h"
#include "ov/host_core/session.h"

namespace ov::host_core {

struct PlatformConfig {
    std::string display;        // ":0"
    std::string audio_server;   // a PulseAudio server string; empty: the session's own
    asio::any_io_executor blocking;
    std::shared_ptr<platform::system::SystemActions> system;
    // Empty: the X11 clipboard of `display`.
    std::function<Status(const std::string&)> write_clipboard;
};

// Also sets the process's allocator to give large freed blocks back at once
// (platform::memory::give_back_large_blocks): a session's pictures and
// encoder would otherwise stay in the heaps of its threads after it ended.
std::shared_ptr<HostCoreServices> platform_services(PlatformConfig config);

}  // namespace ov::host_core
