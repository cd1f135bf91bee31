// One user account on a private desktop for the real program: every folder
// the program touches lies under a temporary folder, and the address opener
// is a recorder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ov/testing/fixtures.h"

namespace ov::host_app::testing {

void write_file(const std::filesystem::path& p, const std::string& text);
std::string read_file(const std::filesystem::path& p);

struct Account {
    ov::testing::TempDir dir;
    std::filesystem::path home = dir.path() / "home";
    std::filesystem::path config = home / "Library" / "Application Support" / "com.orvendal.host";
    std::filesystem::path state = dir.path() / "state";
    // The user's runtime folder, which holds the one-copy lock.
    std::filesystem::path runtime = dir.path() / "run";
    std::filesystem::path opened = dir.path() / "opened.txt";

    Account();
    // The program's whole environment on `display`: nothing else inherited.
    std::vector<std::string> env(const std::string& display) const;
};

}  // namespace ov::host_app::testing
