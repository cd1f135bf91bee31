// The application context the shell is built from: identity, the window
// "main", the default window icon and the stored page files.
#pragma once

#include <filesystem>
#include <optional>

#include "ov/base/error.h"
#include "ov/platform/shell/shell.h"

namespace ov::host_app {

// Generated at build time from the page folder and icons/32x32.png.
const platform::shell::PageFiles& stored_page_files();
std::optional<platform::shell::Image> default_window_icon();

platform::shell::AppConfig make_app_context(const std::filesystem::path& storage_dir);

// Runs make_app_context on a thread of its own with an 8 MiB stack and waits
// for it. Fails when the thread cannot be started ("unable to create thread
// with 8MiB stack: " and the system's reason); ends the process with 101
// after a one-line notice when the construction itself fails.
Result<platform::shell::AppConfig> build_app_context(const std::filesystem::path& storage_dir);

}  // namespace ov::host_app
