#include "ov/host_daemon/refusal_log.h"

#include <asio/steady_timer.hpp>
#include <mutex>

namespace ov::host_daemon {

namespace {
// More users than any machine has sessions, times the few kinds of refusal:
// past this, a refusal is written at once and not remembered, so that what
// the log keeps stays bounded whoever knocks.
constexpr std::size_t kMaxRemembered = 1024;
// A refusal's reason is ours, but it may quote what the peer sent.
constexpr std::size_t kMaxErrorText = 256;

std::string error_text(std::string_view error) {
    if (error.size() <= kMaxErrorText) return std::string(error);
    std::size_t n = kMaxErrorText;
    while (n > 0 && (static_cast<unsigned char>(error[n]) & 0xC0) == 0x80) --n;  // not inside a character
    return std::string(error.substr(0, n));
}
}  // namespace

struct RefusalLog::State {
    explicit State(std::chrono::milliseconds p) : period(p) {}

    struct Entry {
        const log::Target* target = nullptr;
        TimePoint reported;
        std::size_t held_back = 0;
        std::string error;  // of the latest refusal held back
    };
    using Key = std::pair<std::string_view, uid_t>;

    const std::chrono::milliseconds period;
    mutable std::mutex mu;
    std::map<Key, Entry> entries;
    // One timer for the whole log, set for the earliest end of a period.
    std::optional<asio::steady_timer> timer;
    bool armed = false;
    bool closed = false;

    std::optional<Report> note_locked(const log::Target& target, std::string_view message, uid_t uid,
                                      std::string_view error, TimePoint now) {
        const Key key{message, uid};
        auto found = entries.find(key);
        if (found != entries.end() && now - found->second.reported < period) {
            ++found->second.held_back;
            found->second.error = error_text(error);
            return std::nullopt;
        }
        std::size_t count = 1;
        if (found != entries.end()) {
            // The period ended before its timer ran: those held back go
            // with this one.
            count += found->second.held_back;
            found->second = Entry{&target, now, 0, {}};
        } else if (entries.size() < kMaxRemembered) {
            entries.emplace(key, Entry{&target, now, 0, {}});
        }
        return Report{&target, message, uid, count, error_text(error)};
    }

    std::vector<Report> take_due_locked(TimePoint now) {
        std::vector<Report> due;
        for (auto it = entries.begin(); it != entries.end();) {
            auto& e = it->second;
            if (now - e.reported < period) {
                ++it;
            } else if (e.held_back == 0) {
                it = entries.erase(it);
            } else {
                due.push_back(Report{e.target, it->first.first, it->first.second, e.held_back, std::move(e.error)});
                e = Entry{e.target, now, 0, {}};
                ++it;
            }
        }
        return due;
    }

    // Sets the timer for the earliest end of a period, unless it is set.
    // The wait holds the state weakly: a log that goes away takes its
    // timer with it, and no wait keeps the log alive.
    void arm_locked(const std::shared_ptr<State>& self) {
        if (armed || closed || !timer || entries.empty()) return;
        auto earliest = entries.begin()->second.reported;
        for (const auto& [key, e] : entries) earliest = std::min(earliest, e.reported);
        timer->expires_at(earliest + period);
        armed = true;
        timer->async_wait([weak = std::weak_ptr<State>(self)](std::error_code ec) {
            if (auto s = weak.lock()) s->fired(s, ec);
        });
    }

    void fired(const std::shared_ptr<State>& self, std::error_code ec) {
        std::vector<Report> due;
        {
            std::lock_guard lock(mu);
            armed = false;
            if (ec || closed) return;
            due = take_due_locked(std::chrono::steady_clock::now());
            arm_locked(self);
        }
        for (const auto& r : due) r.write();
    }
};

RefusalLog::RefusalLog(std::chrono::milliseconds period) : state_(std::make_shared<State>(period)) {}

RefusalLog::~RefusalLog() {
    std::vector<Report> held;
    {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
        for (auto& [key, e] : state_->entries) {
            if (e.held_back > 0) held.push_back(Report{e.target, key.first, key.second, e.held_back, std::move(e.error)});
        }
        state_->entries.clear();
        if (state_->timer) state_->timer->cancel();
    }
    for (const auto& r : held) r.write();
}

void RefusalLog::Report::write() const {
    if (error.empty())
        target->warn(message, "uid", uid, "refused", count);
    else
        target->warn(message, "uid", uid, "refused", count, "error", error);
}

void RefusalLog::refused(const asio::any_io_executor& executor, const log::Target& target, std::string_view message,
                         uid_t uid, std::string_view error) {
    std::optional<Report> now;
    {
        std::lock_guard lock(state_->mu);
        if (state_->closed) return;
        now = state_->note_locked(target, message, uid, error, std::chrono::steady_clock::now());
        if (!state_->timer) state_->timer.emplace(executor);
        state_->arm_locked(state_);
    }
    if (now) now->write();
}

std::optional<RefusalLog::Report> RefusalLog::note(const log::Target& target, std::string_view message, uid_t uid,
                                                   std::string_view error, TimePoint now) {
    std::lock_guard lock(state_->mu);
    return state_->note_locked(target, message, uid, error, now);
}

std::vector<RefusalLog::Report> RefusalLog::take_due(TimePoint now) {
    std::lock_guard lock(state_->mu);
    return state_->take_due_locked(now);
}

std::size_t RefusalLog::remembered() const {
    std::lock_guard lock(state_->mu);
    return state_->entries.size();
}

}  // namespace ov::host_daemon
