/*
 * Decides which addresses may be handed to an outside program, starts that program with the
 * address as its single argument, and looks programs up in a search path. LinkOpener::open asks
 * link_allowed before it touches the runner, so a refused address starts nothing.
 */
#include "ov/platform/shell/link_opener.h"

#include <unistd.h>

#include <algorithm>
#include <array>

namespace ov::platform::shell {

bool link_allowed(std::string_view url) {
    static constexpr std::array<std::string_view, 4> kSchemes{"http://", "https://", "mailto:", "tel:"};
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f || c == ' ') return false;
    for (std::string_view scheme : kSchemes) {
        // An address that is only a scheme, such as mailto:, is refused here, which also keeps
        // std::equal from reading past the end of url.
        if (url.size() <= scheme.size()) continue;
        bool same = std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        });
        if (same) return true;
    }
    return false;
}

Status LinkOpener::open(const std::string& url) {
    if (!link_allowed(url)) return fail("refused to open an address of this kind");
    // Only a failed start is an error; the handler's exit status is dropped.
    auto exit = runner_.run({program_, url});
    if (!exit) return std::unexpected(std::move(exit.error()).context("start " + program_));
    return {};
}

Result<std::string> find_on_path(std::string_view name, std::string_view path_env) {
    std::size_t start = 0;
    while (start <= path_env.size()) {
        std::size_t end = path_env.find(':', start);
        if (end == std::string_view::npos) end = path_env.size();
        std::string_view dir = path_env.substr(start, end - start);
        // An empty or relative entry would search the working folder.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = std::string(dir) + "/" + std::string(name);
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return fail(std::string(name) + " not found on the search path");
}

}  // namespace ov::platform::shell
