/*
 * Drives screen capture, monitor listing and mode switching against private Xvfb servers, with an
 * XTestClient painting known colours and adding modes and monitors. Each test opens screen
 * services on its server's display and builds the capture from them; start() comes before the
 * first next_frame(). A failed next_frame() can mean merely that no picture is ready yet, so the
 * tests poll up to a deadline, then compare pixels or sizes with what was painted or set.
 */
#include <gtest/gtest.h>

#include "ov/capture/display_resolution.h"
#include "ov/capture/monitors.h"
#include "ov/capture/screen_capture.h"
#include "ov/testing/fixtures.h"
#include "x_test_client.h"

namespace ov::capture {
namespace {

using namespace std::chrono_literals;
using platform::screen::testing::XTestClient;

// The first real picture, waiting a bounded time past idle answers.
Result<Frame> first_frame(ScreenCapture& capture) {
    // The deadline is looked at only after a call, so next_frame() runs at least once, and on
    // timeout its last error is what the caller sees.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (true) {
        auto f = capture.next_frame();
        if (f || std::chrono::steady_clock::now() > deadline) return f;
    }
}

// Rows are stepped by stride, which may exceed width * 4, and the B, G, R, A bytes become
// 0xAARRGGBB: 00 00 FF FF in memory reads as 0xFFFF0000, opaque red. x and y must lie inside the
// frame.
std::uint32_t pixel(const Frame& f, std::uint32_t x, std::uint32_t y) {
    const auto* p = f.data().data() + y * f.stride + x * 4;
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

TEST(X11Capture, DeliversThePaintedPixelsAndRepeatsThemWhileStill) {
    ov::testing::XvfbServer server({.width = 320, .height = 240, .depth = 24});
    XTestClient painter(server.display());
    painter.fill(0, 0, 320, 240, 0x000000);
    painter.fill(8, 8, 16, 16, 0xFF0000);
    painter.fill(100, 50, 20, 10, 0x00C0FF);
    auto services = platform::screen::open_screen_services(server.display());
    ASSERT_TRUE(services);
    auto capture = new_platform_capture(*services, std::nullopt);
    ASSERT_TRUE(capture->start());

    auto frame = first_frame(*capture);
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_EQ(frame->width, 320u);
    EXPECT_EQ(frame->height, 240u);
    EXPECT_GE(frame->stride, 320u * 4);
    EXPECT_EQ(frame->data().size(), frame->stride * 240);
    // The red square covers 8 to 23 on both axes, so 23 is its last pixel and 24 is already black;
    // the second rectangle likewise ends at (119, 59).
    EXPECT_EQ(pixel(*frame, 8, 8), 0xFFFF0000u);
    EXPECT_EQ(pixel(*frame, 23, 23), 0xFFFF0000u);
    EXPECT_EQ(pixel(*frame, 24, 23), 0xFF000000u);
    EXPECT_EQ(pixel(*frame, 119, 59), 0xFF00C0FFu);
    // The painted colours carry no alpha, yet the picture must be opaque; the steps sample 35 rows
    // of 64 pixels.
    for (std::uint32_t y = 0; y < 240; y += 7)
        for (std::uint32_t x = 0; x < 320; x += 5) ASSERT_EQ(pixel(*frame, x, y) >> 24, 0xFFu);

    // Still screen: the same picture again, after the 50 ms wait.
    const auto before = std::chrono::steady_clock::now();
    auto again = capture->next_frame();
    ASSERT_TRUE(again);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 45ms);
    EXPECT_EQ(*again, *frame);

    painter.fill(200, 200, 4, 4, 0x00FF00);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The placeholder error is overwritten by the first call. Unlike in first_frame(), an error
    // ends this loop at once; after a timeout the old picture remains and the pixel check below
    // fails.
    Result<Frame> changed = fail("none");
    do changed = capture->next_frame();
    while (changed && pixel(*changed, 201, 201) != 0xFF00FF00u && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(changed);
    EXPECT_EQ(pixel(*changed, 201, 201), 0xFF00FF00u);
    // A changed picture is a whole one: what was painted earlier must still be in it.
    EXPECT_EQ(pixel(*changed, 8, 8), 0xFFFF0000u);
}

TEST(X11Capture, LostServerSurfacesAsClosed) {
    // Held by pointer so that the server can be destroyed mid-test while the services and the
    // capture outlive it.
    auto server = std::make_unique<ov::testing::XvfbServer>(ov::testing::XvfbServer::Options{64, 48, 24});
    auto services = platform::screen::open_screen_services(server->display());
    ASSERT_TRUE(services);
    auto capture = new_platform_capture(*services, std::nullopt);
    ASSERT_TRUE(capture->start());
    ASSERT_TRUE(first_frame(*capture));
    server.reset();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Pictures may still arrive after the server is gone, so reading goes on until the first
    // error.
    Result<Frame> f = capture->next_frame();
    while (f && std::chrono::steady_clock::now() < deadline) f = capture->next_frame();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().to_string(), "capture stream closed");
    // A rebuild cannot reach the server: an error, not an exit.
    auto again = new_platform_capture(*services, std::nullopt);
    EXPECT_FALSE(again->start());
}

// A new display mode ends the stream, and the capture follows at once: the
// stream is never reported closed on the way, and once the new size shows the old one never comes
// back. (How soon it shows is the capture benchmark's to measure.)
TEST(X11Capture, NewDisplayModeIsFollowedWithoutAGap) {
    ov::testing::XvfbServer server({.width = 320, .height = 240, .depth = 24});
    XTestClient client(server.display());
    client.add_mode(200, 120);
    auto services = platform::screen::open_screen_services(server.display());
    ASSERT_TRUE(services);
    const std::uint32_t id = services->displays->main_display_id();
    auto original = services->modes->current_mode(id);
    auto modes = services->modes->modes(id);
    // The outer result says the query worked, the inner value that there is a current mode;
    // **original below needs both.
    ASSERT_TRUE(original && *original && modes);
    auto small = std::find_if(modes->begin(), modes->end(), [](const auto& m) { return m.width == 200; });
    ASSERT_NE(small, modes->end());

    auto capture = new_platform_capture(*services, std::nullopt);
    ASSERT_TRUE(capture->start());
    ASSERT_TRUE(first_frame(*capture));
    // Down to 200 wide, then back to 320; the pointers refer into modes and original, which
    // outlive the loop.
    for (const auto* mode : {&*small, &**original}) {
        SCOPED_TRACE(mode->width);
        ASSERT_TRUE(services->modes->set_mode(id, *mode));
        bool followed = false;
        for (const auto deadline = std::chrono::steady_clock::now() + 10s;
             !followed && std::chrono::steady_clock::now() < deadline;) {
            auto f = capture->next_frame();
            if (!f) {
                // A new stream's first picture may take longer than one
                // wait; that is an idle screen, not a failure.
                ASSERT_EQ(f.error().to_string().find("closed"), std::string::npos) << f.error().to_string();
                continue;
            }
            followed = f->width == mode->width;
        }
        ASSERT_TRUE(followed) << "no picture of the new size";
        // Until the new size shows, pictures of the old size and idle errors are tolerated; from
        // here on neither is.
        for (int i = 0; i < 3; ++i) {
            auto f = capture->next_frame();
            ASSERT_TRUE(f) << f.error().to_string();
            EXPECT_EQ(f->width, mode->width) << "the old size came back";
        }
    }
}

TEST(X11Capture, TwoMonitorsListAndCaptureByIdAndModesSwitchAndRestore) {
    ov::testing::XvfbServer server;  // 1920 x 1080
    XTestClient client(server.display());
    client.add_mode(1280, 720);
    // 1600 + 320 = 1920, so this monitor reaches exactly to the right edge of the screen.
    client.add_monitor("OV-SECOND", 1600, 0, 320, 240, false);
    auto services = platform::screen::open_screen_services(server.display());
    ASSERT_TRUE(services);

    auto monitors = enumerate_monitors(*services);
    ASSERT_TRUE(monitors) << monitors.error().to_string();
    ASSERT_EQ(monitors->size(), 2u);
    EXPECT_EQ((*monitors)[0].name, "Display 1");
    EXPECT_TRUE((*monitors)[0].is_primary);
    EXPECT_EQ((*monitors)[1].name, "Display 2");
    EXPECT_FALSE((*monitors)[1].is_primary);
    // The listing names monitors by position, so the added one is found by its id, the decimal
    // value of its name's atom.
    const auto second = std::find_if(monitors->begin(), monitors->end(),
                                     [&](const proto::MonitorInfo& m) { return m.id == std::to_string(client.atom("OV-SECOND")); });
    ASSERT_NE(second, monitors->end());
    EXPECT_EQ(second->width, 320u);
    const auto main = std::find_if(monitors->begin(), monitors->end(), [](const auto& m) { return m.width == 1920; });
    ASSERT_NE(main, monitors->end());
    EXPECT_EQ(main->available_modes, (std::vector<proto::DisplayMode>{{1280, 720}, {1920, 1080}}));

    // Capturing the second monitor by id gives its size.
    client.fill(1600, 0, 320, 240, 0x123456);
    auto capture = new_platform_capture(*services, second->id);
    ASSERT_TRUE(capture->start());
    auto frame = first_frame(*capture);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 320u);
    // Pixel (0, 0) of this frame is (1600, 0) on the screen: coordinates start at the captured
    // monitor's corner.
    EXPECT_EQ(pixel(*frame, 0, 0), 0xFF123456u);

    DisplayResolution resolution(services->displays, services->modes);
    auto switched = resolution.set_display_resolution(main->id, 1280, 720);
    ASSERT_TRUE(switched) << switched.error().to_string();
    EXPECT_EQ(*switched, (DisplaySize{1280, 720}));
    auto shown = enumerate_monitors(*services);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(std::any_of(shown->begin(), shown->end(), [](const auto& m) { return m.width == 1280 && m.height == 720; }));

    // Neither a monitor nor a size is named here, yet 1920 x 1080 must come back.
    auto restored = resolution.set_display_resolution(std::nullopt, 0, 0);
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_EQ(*restored, (DisplaySize{1920, 1080}));
    auto back = enumerate_monitors(*services);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::any_of(back->begin(), back->end(), [](const auto& m) { return m.width == 1920; }));
}

}  // namespace
}  // namespace ov::capture
