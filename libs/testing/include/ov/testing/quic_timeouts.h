// The keep-alive and idle time-out of every QUIC endpoint made while one of
// these lives (OV_KEEP_ALIVE_SECS and OV_IDLE_TIMEOUT_SECS, read when an
// endpoint is made): a test of a silent peer or a cut line waits seconds, not
// the deployment's quarter of a minute. Set before any endpoint is made,
// restored after. Header only.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace ov::testing {

class QuicTimeouts {
public:
    // Texts as the variables take them ("1", "3"; tests of the parsing pass
    // others).
    QuicTimeouts(const char* keep_alive_secs, const char* idle_timeout_secs) {
        set(vars_[0], keep_alive_secs);
        set(vars_[1], idle_timeout_secs);
    }
    ~QuicTimeouts() {
        for (auto& v : vars_) {
            if (v.saved)
                setenv(v.name, v.saved->c_str(), 1);
            else
                unsetenv(v.name);
        }
    }
    QuicTimeouts(const QuicTimeouts&) = delete;
    QuicTimeouts& operator=(const QuicTimeouts&) = delete;

private:
    struct Var {
        const char* name;
        std::optional<std::string> saved;
    };
    static void set(Var& v, const char* value) {
        if (const char* old = std::getenv(v.name)) v.saved = old;
        setenv(v.name, value, 1);
    }
    Var vars_[2] = {{"OV_KEEP_ALIVE_SECS", {}}, {"OV_IDLE_TIMEOUT_SECS", {}}};
};

}  // namespace ov::testing
