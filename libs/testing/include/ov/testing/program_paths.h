// The build's own programs and files, as a test or benchmark finds them at
// run time. The build gives each as a path relative to the folder of the
// program that uses it (ov_program_paths in cmake/OvHelpers.cmake): no path
// of the checkout is compiled in, so a clone in another folder compiles the
// same sources to the same objects and shares the compiler cache's entries.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ov::testing {

// `relative` made whole against the folder of the running program. Where
// the program's own file cannot be read, `relative` as it stands: the test
// then fails on a missing file that its message names.
inline std::string beside_this_program(std::string_view relative) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string(relative);
    return (self.parent_path() / relative).lexically_normal().string();
}

}  // namespace ov::testing
