// orvendal-host-agent: the capture agent in the user's graphical session.
// Arguments are ignored; see agent_settings.h for the environment it reads.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ov/base/log.h"
#include "ov/base/process_runner.h"
#include "ov/capture/ui_toolkit.h"
#include "ov/codec/ffmpeg_log.h"
#include "ov/host_agent/agent_run.h"

namespace {

// Worker threads are never joined: the process ends without running static
// destructors under their feet.
[[noreturn]] void leave(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

int main() {
    // A daemon that has gone must show as a failed write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto r = ov::log::init({.filter = {}, .file_path = {}, .color = true}); !r) {
        std::fprintf(stderr, "Error: %s\n", r.error().to_string().c_str());
        leave(1);
    }
    // libx264's settings and summary belong in the log, not on stderr.
    ov::codec::route_ffmpeg_log();
    ov::capture::ensure_appkit_loaded();
    auto runner = ov::make_system_process_runner();
    auto outcome = ov::host_agent::run(ov::host_agent::AgentSettings::from_environment(), *runner);
    if (!outcome) {
        std::fprintf(stderr, "Error: %s\n", outcome.error().to_string().c_str());
        leave(1);
    }
    leave(outcome->signal != 0 ? 128 + outcome->signal : 0);
}
