#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "ov/platform/x11/xlib.h"
#include "ov/testing/fixtures.h"

namespace {

TEST(Fixtures, XvfbAcceptsConnectionsAndEnds) {
    pid_t pid = -1;
    {
        ov::testing::XvfbServer xvfb({.width = 640, .height = 480});
        pid = xvfb.pid();
        Display* d = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(DisplayWidth(d, DefaultScreen(d)), 640);
        XCloseDisplay(d);
    }
    // The display number itself may already serve another test's server, so
    // the check is on the process: it has ended and been reaped.
    EXPECT_EQ(::kill(pid, 0), -1) << "the server ends with the fixture";
    EXPECT_EQ(errno, ESRCH);
}

TEST(Fixtures, PulseServerAnswers) {
    ov::testing::PulseServer pulse;
    std::string out;
    EXPECT_EQ(ov::testing::run_and_wait({"/usr/bin/pactl", "list", "short", "sinks"}, pulse.environment(), &out), 0);
    EXPECT_NE(out.find("ovnull"), std::string::npos);
}

}  // namespace
