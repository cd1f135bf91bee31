// Opens an address with the system's default handler, outside the web view.
// Only "http:", "https:", "mailto:" and "tel:" addresses are opened; the
// handler program gets the address as its one argument, through the injected
// process runner and never through a shell, so an address cannot become a
// command or an option.
#pragma once

#include <string>
#include <string_view>

#include "ov/base/error.h"
#include "ov/base/process_runner.h"

namespace ov::platform::shell {

// Whether the opener takes the address: one of the four schemes (compared
// without regard to letter case), and no control characters or spaces.
bool link_allowed(std::string_view url);

class LinkOpener {
public:
    // `program` is the handler's absolute path ("xdg-open" here; "open" on
    // macOS).
    LinkOpener(ProcessRunner& runner, std::string program) : runner_(runner), program_(std::move(program)) {}

    // Fails for a refused address without starting anything, and when the
    // handler cannot be started. The handler's own exit status is not looked at.
    Status open(const std::string& url);

private:
    ProcessRunner& runner_;
    std::string program_;
};

// The first executable `name` on the search path `path_env` (PATH's form),
// or an error naming it.
Result<std::string> find_on_path(std::string_view name, std::string_view path_env);

}  // namespace ov::platform::shell
