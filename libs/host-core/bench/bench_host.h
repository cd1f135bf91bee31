// The in-app host as the benchmarks run it: the platform's own services on
// the given display and sound server, with host actions reaching only a
// recording process runner and clipboard writes going nowhere.
#pragma once

#include <asio/thread_pool.hpp>
#include <memory>
#include <string>

#include "ov/base/process_runner.h"
#include "ov/host_core/platform_services.h"
#include "ov/platform/system/system_actions.h"

namespace ov::host_core::bench {

struct BenchHost {
    BenchHost(const std::string& display, const std::string& audio_server)
        : services(platform_services({display, audio_server, pool.get_executor(),
                                      platform::system::make_linux_system_actions(runner),
                                      [](const std::string&) -> Status { return {}; }})) {}

    RecordingProcessRunner runner;
    asio::thread_pool pool{2};
    std::shared_ptr<HostCoreServices> services;
};

}  // namespace ov::host_core::bench
