// The host of one benchmark run, on either road, as processes of their own
// so that their memory can be read: on the daemon road the daemon and the
// agent programs, handed the session plan over the daemon's UI socket as the
// desktop application hands it; on the in-app road the benchmark's in-app
// host program. Both come from one build tree, this one or a reference.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_processes.h"
#include "ov/base/error.h"
#include "ov/testing/fixtures.h"
#include "road.h"

namespace ov::line_bench {

// The host programs of one build tree.
struct HostPrograms {
    std::string label;  // "this build", "reference"
    std::filesystem::path daemon;
    std::filesystem::path agent;
    std::filesystem::path in_app_host;

    // The programs beside this benchmark.
    static HostPrograms of_this_build();
    // The programs of the build tree `dir`, which must all be there.
    static Result<HostPrograms> of_build(const std::filesystem::path& dir);
};

struct HostTarget {
    std::string relay_addr;       // where the host dials: the line, or the relay itself
    std::string fingerprint_hex;  // the relay's pin
    std::string password;
    std::string desired_code;
};

class RoadHost {
public:
    virtual ~RoadHost() = default;
    // The host's processes, each with its name.
    virtual std::vector<const Child*> processes() const = 0;
};

// Starts the host on `road`. Its system folder, homes and logs live in
// `dir`, which must outlive it.
Result<std::unique_ptr<RoadHost>> start_host(Road road, const HostPrograms& programs, const HostTarget& target,
                                             const testing::XvfbServer& xvfb, const testing::PulseServer& pulse,
                                             const std::filesystem::path& dir);

}  // namespace ov::line_bench
