// The GTK shell's loop and its background tasks at the end of the loop, on a
// private display.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "ov/platform/shell/shell.h"
#include "ov/testing/fixtures.h"

namespace ov::platform::shell {
namespace {

using namespace std::chrono_literals;

struct Fixture {
    ov::testing::XvfbServer xvfb{ov::testing::XvfbServer::Options{800, 600, 24}};
    PageFiles pages;
    AppConfig config;
    ov::testing::TempDir storage;

    Fixture() {
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        config.identifier = "com.orvendal.shell-test";
        config.product_name = "Shell Test";
        config.window.label = "main";
        config.window.title = "Shell Test";
        config.window.width = 200;
        config.window.height = 150;
        config.pages = &pages;
        config.storage_dir = storage.path().string();
    }
};

TEST(GtkShellTest, OnceTheLoopEndsRunOnMainReturnsAtOnceAndRunsNothingOffTheMainThread) {
    Fixture f;
    std::atomic<int> rounds{0};
    std::atomic<bool> off_main{false};
    std::promise<void> caller_done;
    auto done = caller_done.get_future();
    Hooks hooks;
    hooks.setup = [&](Shell& shell) {
        // A task that reports to the main loop for as long as the loop takes
        // its calls, as the daemon link and a session do.
        shell.spawn_task("caller", [&] {
            for (;;) {
                bool ran = false;
                shell.run_on_main([&] {
                    ran = true;
                    if (!shell.on_main_thread()) off_main = true;
                });
                if (!ran || off_main) break;
                ++rounds;
            }
            caller_done.set_value();
        });
        shell.spawn_task("quitter", [&] {
            while (rounds < 3) std::this_thread::yield();
            shell.exit(0);
        });
    };
    auto app = build_gtk_shell(f.config, std::move(hooks));
    ASSERT_TRUE(app) << app.error().to_string();
    EXPECT_EQ((*app)->run(), 0);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "a caller waits for a loop that has ended";
    EXPECT_FALSE(off_main) << "a closure for the main loop ran on another thread";
}

TEST(GtkShellTest, RunReturnsOnlyOnceEveryTaskHasEnded) {
    Fixture f;
    std::atomic<bool> finished{false};
    Hooks hooks;
    hooks.setup = [&](Shell& shell) {
        // Stands for a command still waiting on the network when the user quits.
        shell.spawn_task("slow", [&] {
            std::this_thread::sleep_for(500ms);
            finished = true;
        });
        shell.exit(0);
    };
    auto app = build_gtk_shell(f.config, std::move(hooks));
    ASSERT_TRUE(app) << app.error().to_string();
    EXPECT_EQ((*app)->run(), 0);
    EXPECT_TRUE(finished) << "run() returned while a task that uses the shell was still running";
}

}  // namespace
}  // namespace ov::platform::shell
