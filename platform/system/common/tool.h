// Running one system tool for an action and turning its end into a Status.
#pragma once

#include <string>
#include <vector>

#include "ov/base/error.h"
#include "ov/base/process_runner.h"
#include "ov/platform/system/system_actions.h"

namespace ov::platform::system::detail {

// The argv joined by blanks, for texts.
std::string joined(const std::vector<std::string>& argv);

// The root actions: started and handed back unreaped; a tool that cannot be
// started gives the runner's error unchanged.
Result<StartedTool> start_root_tool(ProcessRunner& runner, const std::vector<std::string>& argv);

// A tool whose failures carry the action's own texts: `spawn_prefix` before the
// runner's error, `exit_prefix` before the exit status.
Status run_tool(ProcessRunner& runner, const std::vector<std::string>& argv, const std::string& spawn_prefix,
                const std::string& exit_prefix);

// The trimmed first output of a name-printing tool; an empty name is an error.
Result<std::string> read_name(ProcessRunner& runner, const std::vector<std::string>& argv);

}  // namespace ov::platform::system::detail
