// A libpulse client reads, and creates when missing, its cookie and settings
// under $XDG_CONFIG_HOME or $HOME. Tests point both at a temporary folder for
// their duration so that connecting to the private server leaves the real
// home folder alone. Set before any client or thread starts, restored after.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "ov/testing/fixtures.h"

namespace ov::audio::testing {

class PrivateClientHome {
public:
    PrivateClientHome() {
        for (auto& v : vars_) {
            if (const char* old = std::getenv(v.name)) v.saved = old;
            setenv(v.name, dir_.path().c_str(), 1);
        }
    }
    ~PrivateClientHome() {
        for (auto& v : vars_) {
            if (v.saved) setenv(v.name, v.saved->c_str(), 1);
            else unsetenv(v.name);
        }
    }
    PrivateClientHome(const PrivateClientHome&) = delete;
    PrivateClientHome& operator=(const PrivateClientHome&) = delete;

private:
    struct Var {
        const char* name;
        std::optional<std::string> saved;
    };
    ov::testing::TempDir dir_;
    Var vars_[2] = {{"HOME", {}}, {"XDG_CONFIG_HOME", {}}};
};

}  // namespace ov::audio::testing
