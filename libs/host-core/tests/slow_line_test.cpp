// A whole in-app session over a line slower than what the encoder offers for
// a busy screen: a change on the screen reaches the viewer within the line's
// own time, however long the session has run, because the capture loop is
// held while the path is full and the encoder follows the line's rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "in_app_over_line.h"
#include "ov/testing/latency_samples.h"

namespace ov::host_core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using line_test::InAppOverLine;

constexpr int kWidth = line_test::kScreenWidth, kHeight = line_test::kScreenHeight;
// Where the measured changes are painted, clear of the busy region.
constexpr int kPatchX = 520, kPatchY = 360, kPatch = 100;

bool patch_shows(const testing::Picture& p, std::uint32_t rgb) {
    if (p.width != kWidth || p.height != kHeight) return false;
    return testing::near_colour(p.at(kPatchX + kPatch / 2, kPatchY + kPatch / 2), rgb);
}

TEST(InAppSlowLine, AScreenChangeReachesTheViewerInTheLinesOwnTime) {
    // 1.5 Mbit/s towards the viewer: a busy screen at the highest quality
    // asks for more than three times that.
    testing::ImpairedLine::Options line_options;
    line_options.up = {.delay = 20ms, .rate_bps = 1'500'000, .buffer_bytes = 64 * 1024};
    line_options.down = {.delay = 20ms};
    InAppOverLine s({.relay = line_options});
    ASSERT_NO_FATAL_FAILURE(s.start());

    // A busy screen over most of it.
    std::optional<line_test::BusyScreen> busy(std::in_place, s.xvfb.display());
    host_session::testing::XScreenPainter painter(s.xvfb.display());
    painter.fill(kPatchX, kPatchY, kPatch, kPatch, 0x101010);

    // Long enough for a sender that queues what the line cannot carry to be
    // many seconds behind.
    std::this_thread::sleep_for(10s);
    std::vector<double> ms;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t rgb = testing::change_colour(i);
        const auto t0 = Clock::now();
        painter.fill(kPatchX, kPatchY, kPatch, kPatch, rgb);
        auto shown = s.viewer.wait_for_frame([rgb](const testing::Picture& p) { return patch_shows(p, rgb); }, 20s);
        ASSERT_TRUE(shown) << "change " << i << " never shown";
        ms.push_back(std::chrono::duration<double, std::milli>(shown->arrived - t0).count());
        std::this_thread::sleep_for(300ms);
    }
    busy.reset();
    std::sort(ms.begin(), ms.end());
    std::printf("change to picture over the line: min %.0f ms, median %.0f ms, max %.0f ms\n", ms.front(),
                ms[ms.size() / 2], ms.back());
    // The line alone takes a picture some 100-300 ms; generous for load.
    EXPECT_LT(ms[ms.size() / 2], 2000.0);
    EXPECT_TRUE(s.viewer.faults().empty()) << s.viewer.faults().front();
}

// The line goes down for five seconds while the screen keeps changing. When
// it is back, the viewer sees the screen as it is then, soon, and nothing
// painted before the outage after that.
TEST(InAppSlowLine, AfterAnOutageTheViewerSeesThePresent) {
    // What each decoded picture showed in the patch, and when.
    struct Shown {
        std::uint32_t rgb;
        Clock::time_point arrived;
    };
    std::mutex shown_mutex;
    std::vector<Shown> shown;
    const std::uint32_t kColours[] = {0xC02020, 0x20C020, 0x2020C0, 0xC0C020, 0xC020C0, 0x20C0C0, 0xF0F0F0};
    testing::TestViewer::Callbacks callbacks;
    callbacks.on_picture = [&](const testing::Picture& p) {
        for (auto rgb : kColours)
            if (patch_shows(p, rgb)) {
                std::lock_guard lock(shown_mutex);
                shown.push_back({rgb, p.arrived});
            }
    };
    testing::ImpairedLine::Options line_options;
    line_options.up = {.delay = 20ms, .loss = 0.005, .rate_bps = 25'000'000};
    line_options.down = {.delay = 20ms, .loss = 0.005};
    InAppOverLine s({.relay = line_options}, callbacks);
    ASSERT_NO_FATAL_FAILURE(s.start());

    // A colour a second before and during the outage; the last one is
    // painted as the line comes back.
    host_session::testing::XScreenPainter painter(s.xvfb.display());
    painter.fill(kPatchX, kPatchY, kPatch, kPatch, kColours[0]);
    ASSERT_TRUE(s.viewer.wait_for_frame([&](const testing::Picture& p) { return patch_shows(p, kColours[0]); }, 20s));
    s.line->set_down(true);
    for (int i = 1; i <= 5; ++i) {
        std::this_thread::sleep_for(1s);
        painter.fill(kPatchX, kPatchY, kPatch, kPatch, kColours[i]);
    }
    s.line->set_down(false);
    const auto returned = Clock::now();
    painter.fill(kPatchX, kPatchY, kPatch, kPatch, kColours[6]);
    auto present = s.viewer.wait_for_frame([&](const testing::Picture& p) { return patch_shows(p, kColours[6]); }, 20s);
    ASSERT_TRUE(present) << "the screen as it is after the outage never shown";
    const double after_ms = std::chrono::duration<double, std::milli>(present->arrived - returned).count();
    std::printf("after the outage: the present shown %.0f ms after the line returned\n", after_ms);
    // A second, and half again for a loaded machine; the old sender first
    // sent what the outage had queued, seconds of it.
    EXPECT_LT(after_ms, 1500.0);
    std::this_thread::sleep_for(500ms);
    std::lock_guard lock(shown_mutex);
    for (const auto& p : shown) {
        if (p.arrived > present->arrived) {
            EXPECT_EQ(p.rgb, kColours[6]) << "an older screen shown after the present";
        }
    }
    EXPECT_TRUE(s.viewer.faults().empty()) << s.viewer.faults().front();
}

}  // namespace
}  // namespace ov::host_core
