#include <gtest/gtest.h>

#include "ov/platform/x11/connection.h"

#include "ov/platform/x11/xlib.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "ov/testing/fixtures.h"

namespace ov::platform::x11 {
namespace {

// In a process that has not yet asked any display for an extension: threads
// released together each open a display, ask it for the extensions the
// backends use and close it, round after round. 0 when every display worked.
int first_opens_from_many_threads(const std::string& display_name) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 15;
    std::latch start(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                ::Display* d = open_display(display_name);
                if (d == nullptr) {
                    ++failures;
                    return;
                }
                int event_base = 0, error_base = 0, major = 0, minor = 0;
                const bool answered = XRRQueryExtension(d, &event_base, &error_base) &&
                                      XFixesQueryExtension(d, &event_base, &error_base) &&
                                      XDamageQueryExtension(d, &event_base, &error_base) &&
                                      XRRQueryVersion(d, &major, &minor);
                int xi_major = 2, xi_minor = 0;
                if (XIQueryVersion(d, &xi_major, &xi_minor) != Success) ++failures;
                if (!answered) ++failures;
                XCloseDisplay(d);
            }
        });
    }
    for (auto& t : threads) t.join();
    return failures.load() == 0 ? 0 : 1;
}

// Each child starts with libXext untouched, which is when the first askers
// race; a damaged library shows as a crash or a failed display.
TEST(OpenDisplay, FirstOpensFromManyThreadsAtOnceLeaveEveryDisplayWorking) {
    ov::testing::XvfbServer xvfb({.width = 320, .height = 200, .depth = 24});
    for (int child = 0; child < 12; ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(first_opens_from_many_threads(xvfb.display()));
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "child " << child << " ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << child;
    }
}

}  // namespace
}  // namespace ov::platform::x11
