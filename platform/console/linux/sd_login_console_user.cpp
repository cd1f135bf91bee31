#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-login.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <thread>

#include "ov/platform/console/console_user.h"

namespace ov::platform::console {

namespace {

// Without logind's notification the seat is asked again this often: the
// daemon must end what it serves a user who left within a second.
constexpr int kPollMs = 250;

std::optional<uid_t> seat0_active_uid() {
    char* session = nullptr;
    uid_t uid = 0;
    // Only the seat's active session counts: a user logged in over ssh
    // has a session but no screen.
    if (sd_seat_get_active("seat0", &session, &uid) < 0) return std::nullopt;
    std::free(session);
    return uid;
}

// The poll timeout that logind's monitor asks for (an absolute monotonic
// time, or none), in milliseconds from now.
int monitor_timeout_ms(sd_login_monitor* monitor) {
    std::uint64_t until = 0;
    if (sd_login_monitor_get_timeout(monitor, &until) < 0 ||
        until == std::numeric_limits<std::uint64_t>::max())
        return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000;
    return until <= now_us ? 0 : static_cast<int>((until - now_us + 999) / 1000);
}

// One watching thread per subscription: it waits on logind's monitor (the
// seat files changing) or, without one, on a short timer, asks the seat
// again, and calls back when the answer differs from the last one.
class SdLoginWatch final : public ChangeSubscription {
public:
    explicit SdLoginWatch(std::function<void()> changed)
        : changed_(std::move(changed)), stop_(::eventfd(0, EFD_CLOEXEC)), thread_([this] { run(); }) {}
    ~SdLoginWatch() override {
        stopping_ = true;
        const std::uint64_t one = 1;
        if (stop_ >= 0) (void)::write(stop_, &one, sizeof one);
        thread_.join();
        if (stop_ >= 0) ::close(stop_);
    }
    SdLoginWatch(const SdLoginWatch&) = delete;
    SdLoginWatch& operator=(const SdLoginWatch&) = delete;

private:
    void run() {
        ::pthread_setname_np(::pthread_self(), "ov-console");
        sd_login_monitor* monitor = nullptr;
        if (sd_login_monitor_new("seat", &monitor) < 0) monitor = nullptr;
        auto last = seat0_active_uid();
        for (;;) {
            pollfd fds[2] = {{stop_, POLLIN, 0}, {-1, 0, 0}};
            int timeout = kPollMs;
            if (monitor) {
                fds[1].fd = sd_login_monitor_get_fd(monitor);
                fds[1].events = static_cast<short>(sd_login_monitor_get_events(monitor));
                timeout = monitor_timeout_ms(monitor);
            }
            // Without its wake-up descriptor the thread looks for its end
            // at the short period.
            if (stop_ < 0 && (timeout < 0 || timeout > kPollMs)) timeout = kPollMs;
            const int n = ::poll(fds, 2, timeout);
            if (n < 0 && errno != EINTR && monitor) {
                // The monitor is unusable: go on asking at the short period.
                sd_login_monitor_unref(monitor);
                monitor = nullptr;
            }
            if (stopping_) break;
            if (monitor && n > 0 && fds[1].revents) sd_login_monitor_flush(monitor);
            const auto now = seat0_active_uid();
            if (now == last) continue;
            last = now;
            changed_();
        }
        if (monitor) sd_login_monitor_unref(monitor);
    }

    std::function<void()> changed_;
    std::atomic<bool> stopping_{false};
    int stop_;
    std::thread thread_;
};

class SdLoginConsoleUser final : public ConsoleUser {
public:
    std::optional<uid_t> active_uid() const override { return seat0_active_uid(); }
    std::unique_ptr<ChangeSubscription> on_change(std::function<void()> changed) const override {
        return std::make_unique<SdLoginWatch>(std::move(changed));
    }
};

}  // namespace

std::unique_ptr<ConsoleUser> make_sd_login_console_user() { return std::make_unique<SdLoginConsoleUser>(); }

}  // namespace ov::platform::console
