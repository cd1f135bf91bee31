// How much of the time since it was made a thread has spent running: the
// check that a loop waits for its events rather than going round (a loop
// that never waits takes all of the time it is watched, less what a loaded
// machine gives to others). Header only.
#pragma once

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace ov::testing {

class ThreadBusy {
public:
    using Clock = std::chrono::steady_clock;

    // The calling thread, or another one of this process.
    explicit ThreadBusy(pthread_t thread = pthread_self())
        : thread_(thread), started_(Clock::now()), cpu_at_start_(cpu()) {}

    // The processor time it has used since, over the time that has passed.
    double share() const {
        const double wall = seconds(Clock::now() - started_);
        return wall > 0 ? seconds(cpu() - cpu_at_start_) / wall : 0;
    }
    // "busy 0.012 s of 1.004 s"
    std::string describe() const {
        char text[64];
        std::snprintf(text, sizeof text, "busy %.3f s of %.3f s", seconds(cpu() - cpu_at_start_),
                      seconds(Clock::now() - started_));
        return text;
    }

private:
    static double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
    std::chrono::nanoseconds cpu() const {
        clockid_t clock{};
        timespec t{};
        if (pthread_getcpuclockid(thread_, &clock) != 0 || clock_gettime(clock, &t) != 0) return {};
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    }

    pthread_t thread_;
    Clock::time_point started_;
    std::chrono::nanoseconds cpu_at_start_;
};

}  // namespace ov::testing
