// The in-app session host as this program sets it up: the platform's
// capture, input, audio and system tools behind the in-process runner.
#pragma once

#include <string>

#include "ov/base/process_runner.h"
#include "ov/host_lib/in_process.h"

namespace ov::host_app {

// A runner over the display `display`; its machine services are made once
// and stay for the life of the process, since a runner that a quit leaves
// behind may still be using them.
host_lib::InProcessRunner make_in_process_runner(ProcessRunner& runner, std::string display);

}  // namespace ov::host_app
