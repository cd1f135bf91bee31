// How refused connections reach the log. Any local user can knock on the
// daemon's sockets as often as it likes, so one user's refusals of one kind
// are written at most once per period, with how many there were: the first
// at once, those that follow within the period when the period ends, by a
// timer on the daemon's executor, so that a burst followed by silence is
// still reported with its whole count.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/base/log.h"

namespace ov::host_daemon {

class RefusalLog {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kPeriod{10};

    explicit RefusalLog(std::chrono::milliseconds period = kPeriod);
    // Writes what is still held back, so that nothing noted is lost.
    ~RefusalLog();
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    // One report: a warning `message` with the fields `uid`, `refused` (how
    // many refusals it stands for) and, when the refusals said why, `error`
    // (the latest of them).
    struct Report {
        const log::Target* target = nullptr;
        std::string_view message;
        uid_t uid = 0;
        std::size_t count = 0;
        std::string error;
        void write() const;
    };

    // Notes one refusal of `uid`: the report is written now when this user
    // had none of this kind within the period, else it is held back and
    // counted into the report at the period's end, which `executor` times.
    // `message` is a fixed text that outlives the log (a string literal): it
    // names the kind. The timer is made on the first call's executor, whose
    // context must outlive the log.
    void refused(const asio::any_io_executor& executor, const log::Target& target, std::string_view message,
                 uid_t uid, std::string_view error = {});

    // The bookkeeping of `refused`, with the time given: the report to write
    // now, if one is due.
    std::optional<Report> note(const log::Target& target, std::string_view message, uid_t uid,
                               std::string_view error, TimePoint now);
    // The reports of refusals held back in periods that have ended by `now`;
    // each starts a new period. Users whose period ended with nothing held
    // back are forgotten.
    std::vector<Report> take_due(TimePoint now);
    // How many user and kind pairs are remembered.
    std::size_t remembered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ov::host_daemon
