/*
 * Lays out a temporary user account on disk and builds the environment that points a program at
 * it, with a recording script in place of the address opener.
 */
#include "program_account.h"

#include <fstream>
#include <iterator>

namespace ov::host_app::testing {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file that can't be opened reads as empty text.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Account::Account() {
    fs::create_directories(config);
    fs::create_directories(runtime);
    // The XDG rules want this folder open to its owner alone, mode 0700.
    fs::permissions(runtime, fs::perms::owner_all);
    // Appending keeps earlier calls: two opens leave two lines, in order.
    write_file(dir.path() / "bin" / "xdg-open", "#!/bin/sh\necho \"$@\" >> " + opened.string() + "\n");
    // Without the execute bit, a PATH search would pass over the script.
    fs::permissions(dir.path() / "bin" / "xdg-open", fs::perms::owner_all);
}

std::vector<std::string> Account::env(const std::string& display) const {
    // The script's folder comes first, so it is found before any xdg-open in /usr/bin.
    return {"PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin",
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "XDG_STATE_HOME=" + state.string(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            // The daemon's sockets, when a test runs one, live here too.
            "OV_SYSTEM_DIR=" + (dir.path() / "system").string(),
            "DISPLAY=" + display,
            "GDK_BACKEND=x11",
            // The page's and the shell's diagnostic lines are debug lines.
            "OV_LOG=info,orvendal_host_lib=debug,orvendal_platform_shell=debug"};
}

}  // namespace ov::host_app::testing
