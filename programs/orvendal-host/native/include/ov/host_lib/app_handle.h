// What the application shell hands to every account and device operation:
// where files live, the machine, the page's event channel and the network
// time limits. Tests build one over a temporary folder and fakes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ov/base/error.h"
#include "ov/platform/machine/machine_info.h"

namespace ov::host_lib {

// The built-in conductor endpoint: a build setting (CMake OV_DEFAULT_CONDUCTOR_URL).
#ifndef OV_DEFAULT_CONDUCTOR_URL
#define OV_DEFAULT_CONDUCTOR_URL "https://conductor.orvendal.com"
#endif
inline constexpr std::string_view kDefaultConductorUrl = OV_DEFAULT_CONDUCTOR_URL;
// The application's identifier, the name of its configuration folder.
inline constexpr std::string_view kAppIdentifier = "com.orvendal.host";

// Sends a named event with a JSON payload to every listener of the web page.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual Status emit(std::string_view event, std::string_view json_payload) = 0;
};

struct AppHandle {
    // The application's configuration folder (state.json and a deployment
    // file live here); none when it cannot be determined.
    std::optional<std::filesystem::path> config_dir;
    // The machine-wide folder that an installer fills (deployment file).
    std::filesystem::path system_support_dir = "/Library/Application Support/Orvendal";
    const platform::machine::MachineInfo* machine = nullptr;
    EventSink* events = nullptr;
    std::string default_conductor_url = std::string(kDefaultConductorUrl);
    // The conductor client's limit per request.
    std::chrono::milliseconds conductor_timeout{15000};
    // The device-side calls with their own HTTPS client (install exchange,
    // support request, ad-hoc password) get a limit too, so none can hang.
    std::chrono::milliseconds device_call_timeout{30000};
};

// The user's configuration folder: the application identifier under the
// configuration folder of the home folder (HOME when set and not empty, else
// the user database's), or none without a home folder.
std::optional<std::filesystem::path> default_config_dir(const platform::machine::MachineInfo& machine);

}  // namespace ov::host_lib
