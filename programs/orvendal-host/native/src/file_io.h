#pragma once

#include <filesystem>
#include <string>

#include "ov/base/error.h"

namespace ov::host_lib::detail {

// The whole file; a symlink at the path is refused, not followed, when
// `follow_symlink` is false.
Result<std::string> read_whole_file(const std::filesystem::path& path, bool follow_symlink);

}  // namespace ov::host_lib::detail
