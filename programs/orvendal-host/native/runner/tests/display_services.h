#pragma once

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ov/base/process_runner.h"
#include "ov/host_core/platform_services.h"
#include "ov/platform/system/system_actions.h"

namespace ov::host_lib::testing {

// The session host's real services on the display given (a private Xvfb),
// with no environment and system actions that only record what they run:
// what the runner tests host real sessions with.
struct DisplayServices {
    explicit DisplayServices(const std::string& display) {
        std::shared_ptr<platform::system::SystemActions> system = platform::system::make_linux_system_actions(
            processes, {[](const std::filesystem::path&) { return false; }});
        host_core::PlatformConfig config{display, "", pool.get_executor(), system,
                                         [](const std::string&) -> Status { return {}; }};
        services = host_core::platform_services(std::move(config));
        services->getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    }

    RecordingProcessRunner processes;
    asio::thread_pool pool{2};
    std::shared_ptr<host_core::HostCoreServices> services;
};

}  // namespace ov::host_lib::testing
