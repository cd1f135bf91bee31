// Small file and text helpers of the daemon.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ov/base/error.h"

namespace ov::host_daemon {

// The whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates `path` afresh with owner-only access (an old file or a link planted
// there is removed, never written through), writes `bytes` and syncs them, so
// that a rename over the real file never publishes a half-written one.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Makes a rename in `dir` durable; failures are ignored (the rename stands).
void sync_dir(const std::filesystem::path& dir);

// Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Every trailing "/" removed.
std::string trim_trailing_slashes(std::string url);

}  // namespace ov::host_daemon
