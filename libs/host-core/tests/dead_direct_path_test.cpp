// An in-app session whose direct path dies under backed-up video: pictures
// larger than a frame interval of its slow line wait unsent behind a cut in
// the line when the connection ends, closed by the viewer as the line comes
// back or timed out on the cut line. The session falls back to the relay
// once and the picture goes on there, without a core spinning.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "in_app_over_line.h"
#include "ov/base/log.h"
#include "ov/testing/direct_path_end.h"
#include "ov/testing/quic_timeouts.h"
#include "ov/testing/thread_busy.h"

namespace ov::host_core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t relay_frames_since(const testing::TestViewer& viewer, Clock::time_point t) {
    std::size_t n = 0;
    for (const auto& a : viewer.video_arrivals())
        if (!a.on_direct && a.arrived >= t) ++n;
    return n;
}

using testing::DirectPathEnd;

class InAppDeadDirectPath : public ::testing::TestWithParam<DirectPathEnd> {};

TEST_P(InAppDeadDirectPath, TheSessionFallsBackOnceAndThePictureGoesOnOverTheRelay) {
    // A short idle time-out, with a keep-alive well within it for the relay.
    ov::testing::QuicTimeouts timeouts("1", "3");
    log::Capture capture;
    testing::ImpairedLine::Options direct;
    direct.up = {.delay = 10ms, .rate_bps = 400'000, .buffer_bytes = 32 * 1024};
    direct.down = {.delay = 10ms};
    line_test::InAppOverLine s({.direct = direct});
    // Busy from the start, so that every key frame is a large one.
    line_test::BusyScreen busy(s.xvfb.display());
    ASSERT_NO_FATAL_FAILURE(s.start());

    auto moved = s.viewer.wait_for_direct(30s);
    ASSERT_TRUE(moved) << moved.error().to_string();
    auto line_carried = [&s] { return s.direct_line->counters().up.bytes_in; };
    auto wait_until = [](const std::function<bool()>& done) {
        const auto until = Clock::now() + 20s;
        while (!done() && Clock::now() < until) std::this_thread::sleep_for(5ms);
        return done();
    };
    const auto carried_at_move = line_carried();
    ASSERT_TRUE(wait_until([&] { return line_carried() >= carried_at_move + 24 * 1024; }))
        << "no video went out on the direct path";

    // The line is cut under the busy screen's video, each picture larger
    // than a frame interval of the line: what is written now stays unsent,
    // and the host soon holds the capture loop. Then the viewer closes the
    // direct connection as the line comes back, or the line stays cut until
    // the connection times out.
    s.direct_line->set_down(true);
    const auto cut_at = Clock::now();
    ASSERT_TRUE(wait_until([&] {
        return s.direct_line->counters().up.dropped_down > 8 && Clock::now() - cut_at >= 300ms;
    })) << "nothing was sent into the cut line";
    if (GetParam() == DirectPathEnd::closed_by_viewer) {
        s.direct_line->set_down(false);
        s.viewer.close_direct_path();
    }
    const auto ended_at = Clock::now();
    // The session's loop runs on that thread.
    const testing::ThreadBusy session_thread(s.io_thread.native_handle());
    auto back =
        s.viewer.wait_for([&](const testing::ViewerStats& st) { return st.fallbacks >= 1 && !st.on_direct; },
                          30s, "the viewer reads the relay again");
    ASSERT_TRUE(back) << back.error().to_string();
    // Pictures go on over the relay: a dozen, after the key frame the
    // fall-back asked for; watched for a second at least.
    const auto deadline = Clock::now() + 20s;
    while ((relay_frames_since(s.viewer, ended_at) < 12 || Clock::now() < ended_at + 1s) &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::printf("after the direct path ended: %zu pictures over the relay, the session's thread %s\n",
                relay_frames_since(s.viewer, ended_at), session_thread.describe().c_str());

    EXPECT_GE(relay_frames_since(s.viewer, ended_at), 12u) << "the picture froze after the direct path ended";
    EXPECT_EQ(capture.count("direct video send failed; falling back to relay"), 1u);
    EXPECT_EQ(s.viewer.stats().fallbacks, 1u);
    EXPECT_FALSE(s.viewer.primary_end()) << "the session ended: " << *s.viewer.primary_end();
    // A loop that goes round without waiting takes all of its thread.
    EXPECT_LT(session_thread.share(), 0.5) << session_thread.describe();
}

INSTANTIATE_TEST_SUITE_P(Ends, InAppDeadDirectPath,
                         ::testing::Values(DirectPathEnd::closed_by_viewer,
                                           DirectPathEnd::timed_out_on_a_cut_line),
                         [](const auto& info) { return testing::name_of(info.param); });

}  // namespace
}  // namespace ov::host_core
