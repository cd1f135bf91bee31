// ov-test-painter on a display of its own: what it records is what the screen
// shows, and it ends cleanly when told to.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ov/platform/x11/xlib.h"
#include "ov/testing/change_log.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/latency_samples.h"
#include "ov/testing/program_paths.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The painter, started here and reaped here, so that its exit status is ours
// to see; ended by its pid if a check fails first.
const std::string kPainterPath = ov::testing::beside_this_program(OV_TEST_PAINTER);

class Painter {
public:
    explicit Painter(std::vector<std::string> args) {
        args.insert(args.begin(), kPainterPath);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Painter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Its wait status once it has ended; -1 when it is still running after
    // `timeout`.
    int wait(std::chrono::milliseconds timeout) {
        for (auto deadline = std::chrono::steady_clock::now() + timeout;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(10ms);
        }
    }
    // Stops it where it stands and returns once it has stopped, so that the
    // screen and the record can be read without it moving on between them.
    bool pause() {
        int status = 0;
        return ::kill(pid_, SIGSTOP) == 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
    void resume() { ::kill(pid_, SIGCONT); }
    int terminate() {
        ::kill(pid_, SIGTERM);
        return wait(5s);
    }

private:
    pid_t pid_ = -1;
};

std::uint32_t root_pixel(Display* dpy, int x, int y) {
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
    const std::uint32_t pixel = image != nullptr ? static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff : 0;
    if (image != nullptr) XDestroyImage(image);
    return pixel;
}

TEST(Painter, RecordsEachChangeOnceTheScreenShowsItAndEndsAtSigterm) {
    ov::testing::XvfbServer xvfb({.width = 320, .height = 240});
    ov::testing::TempDir dir;
    const auto changes = (dir.path() / "changes").string();
    const std::int64_t started_ns = ov::testing::monotonic_ns();
    Painter painter({"--display", xvfb.display(), "--patch", "20,30", "--size", "16", "--every", "50", "--changes",
                     changes});
    ASSERT_GT(painter.pid(), 0);

    ov::testing::ChangeLogReader reader(changes);
    std::vector<ov::testing::ScreenChange> seen;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         seen.size() < 6 && std::chrono::steady_clock::now() < deadline;) {
        auto got = reader.read_new();
        ASSERT_TRUE(got) << got.error().to_string();
        seen.insert(seen.end(), got->begin(), got->end());
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(seen.size(), 6u);

    // With the painter held still, the patch shows the newest change recorded,
    // or the one it had painted but not yet recorded when it stopped.
    Display* dpy = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(dpy, nullptr);
    ASSERT_TRUE(painter.pause());
    const std::uint32_t centre = root_pixel(dpy, 28, 38);
    const std::uint32_t outside = root_pixel(dpy, 40, 38);
    auto more = reader.read_new();
    painter.resume();
    XCloseDisplay(dpy);
    ASSERT_TRUE(more);
    seen.insert(seen.end(), more->begin(), more->end());
    const int last = seen.back().colour_index;
    EXPECT_TRUE(centre == ov::testing::change_colour(last) || centre == ov::testing::change_colour(last + 1))
        << std::hex << centre;
    EXPECT_NE(outside, centre) << "the patch is 16 pixels wide";

    EXPECT_EQ(painter.terminate(), 0) << "exit status 0 at SIGTERM";

    // One record a change, in turn, each stamped after it was made and about
    // 50 ms after the one before.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].colour_index, static_cast<int>(i));
        EXPECT_GT(seen[i].at_ns, started_ns);
        if (i > 0) {
            EXPECT_GE(seen[i].at_ns - seen[i - 1].at_ns, 25'000'000);
        }
    }
    EXPECT_EQ(reader.malformed(), 0u);
}

TEST(Painter, FailsWithoutTheDisplay) {
    ov::testing::TempDir dir;
    // A display number no server here has.
    Painter painter({"--display", ":65534", "--patch", "0,0", "--changes", (dir.path() / "changes").string()});
    ASSERT_GT(painter.pid(), 0);
    const int status = painter.wait(10s);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
