#include "ov/host_daemon/refusal_log.h"

namespace ov::host_daemon {

namespace {
// More users than any machine has sessions: past this, reports that are
// over get forgotten (their held-back counts with them).
constexpr std::size_t kMaxUsers = 1024;
}  // namespace

RefusalLog::RefusalLog(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<std::size_t> RefusalLog::note(uid_t uid) {
    const auto now = clock_();
    std::lock_guard lock(mu_);
    auto found = entries_.find(uid);
    if (found != entries_.end() && now - found->second.reported < kPeriod) {
        ++found->second.held_back;
        return std::nullopt;
    }
    if (found == entries_.end() && entries_.size() >= kMaxUsers)
        std::erase_if(entries_, [now](const auto& e) { return now - e.second.reported >= kPeriod; });
    auto& entry = entries_[uid];
    const std::size_t count = entry.held_back + 1;
    entry = Entry{now, 0};
    return count;
}

void RefusalLog::refused(const log::Target& target, std::string_view message, uid_t uid) {
    if (auto count = note(uid)) target.warn(message, "uid", uid, "refused", *count);
}

}  // namespace ov::host_daemon
