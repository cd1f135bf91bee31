// The command line of orvendal-host.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace ov::host_app {

struct Cli {
    std::optional<std::string> conductor;
    bool tray = false;
};

// The parsed command line, or the exit status after help or version (0,
// printed on standard output) or a malformed line (2, error and usage on
// standard error).
std::variant<Cli, int> parse_cli(int argc, char** argv);

}  // namespace ov::host_app
