// How refused connections reach the log. Any local user can knock on the
// daemon's sockets as often as it likes, so one user's refusals are written
// at most once per period, with how many there were.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "ov/base/log.h"

namespace ov::host_daemon {

class RefusalLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kPeriod{10};

    // Without a clock, the steady clock.
    explicit RefusalLog(Clock clock = {});

    // Notes one refusal of `uid`. Gives the number of refusals to report now
    // (this one and those held back since the user's last report), or none
    // while that report is younger than the period.
    std::optional<std::size_t> note(uid_t uid);

    // Notes the refusal and writes the report, if one is due, as a warning
    // with the fields `uid` and `refused`.
    void refused(const log::Target& target, std::string_view message, uid_t uid);

private:
    struct Entry {
        std::chrono::steady_clock::time_point reported;
        std::size_t held_back = 0;
    };
    Clock clock_;
    std::mutex mu_;
    std::map<uid_t, Entry> entries_;
};

}  // namespace ov::host_daemon
