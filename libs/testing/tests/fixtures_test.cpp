#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool) clash with gtest names.
#include <X11/Xlib.h>

#include "ov/testing/fixtures.h"

namespace {

TEST(Fixtures, XvfbAcceptsConnectionsAndEnds) {
    std::string name;
    {
        ov::testing::XvfbServer xvfb({.width = 640, .height = 480});
        name = xvfb.display();
        Display* d = XOpenDisplay(name.c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(DisplayWidth(d, DefaultScreen(d)), 640);
        XCloseDisplay(d);
    }
    EXPECT_EQ(XOpenDisplay(name.c_str()), nullptr) << "the server ends with the fixture";
}

TEST(Fixtures, PulseServerAnswers) {
    ov::testing::PulseServer pulse;
    std::string out;
    EXPECT_EQ(ov::testing::run_and_wait({"/usr/bin/pactl", "list", "short", "sinks"}, pulse.environment(), &out), 0);
    EXPECT_NE(out.find("ovnull"), std::string::npos);
}

}  // namespace
