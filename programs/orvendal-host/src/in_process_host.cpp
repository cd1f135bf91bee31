#include "in_process_host.h"

#include <asio/thread_pool.hpp>
#include <memory>

#include "ov/host_core/platform_services.h"
#include "ov/host_lib/host_core_runner.h"
#include "ov/platform/system/system_actions.h"

namespace ov::host_app {

host_lib::InProcessRunner make_in_process_runner(ProcessRunner& runner, std::string display) {
    // Never freed: sessions run on detached threads until the process ends.
    auto* pool = new asio::thread_pool(2);
    std::shared_ptr<platform::system::SystemActions> system = platform::system::make_linux_system_actions(runner);
    // No clipboard writer given: the session writes the X11 clipboard of its
    // own display.
    host_core::PlatformConfig config{std::move(display), "", pool->get_executor(), std::move(system), {}};
    auto services = host_core::platform_services(std::move(config));
    return host_lib::make_host_core_runner({host_lib::host_core_session(std::move(services))});
}

}  // namespace ov::host_app
