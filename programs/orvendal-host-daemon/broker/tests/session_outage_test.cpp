// A line that goes down for seconds and comes back: what the viewer sees
// next is the screen as it is then, not the pictures that aged meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "session_fixture.h"

namespace ov::host_daemon::broker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SessionOutage, TheFirstPictureAfterTheLineReturnsIsFresh) {
    for (const bool flow_control : {true, false}) {
        SCOPED_TRACE(flow_control ? "an agent that can be held" : "an agent that cannot be held");
        // The agent's state as the daemon steers it: held, and whether the
        // next picture must be a key frame.
        struct Steering {
            std::atomic<bool> held{false};
            std::atomic<bool> keyframe{true};
        };
        auto steering = std::make_shared<Steering>();
        testing::SessionOptions options{.video_flow_control = flow_control};
        options.agent_answer = [steering](const host_ipc::AgentBound& command) {
            if (auto* h = std::get_if<host_ipc::AgentBound::SetVideoHeld>(&command)) steering->held = h->held;
            if (std::holds_alternative<host_ipc::AgentBound::ForceKeyframe>(command)) steering->keyframe = true;
            return std::vector<testing::FakeAgent::Outgoing>{};
        };
        ov::testing::ImpairedLine::Options line;
        line.up = {.delay = 20ms, .loss = 0.005, .rate_bps = 25'000'000};
        line.down = {.delay = 20ms, .loss = 0.005};
        options.line = line;
        testing::SessionFixture s(options);
        ASSERT_TRUE(s.start());

        // Pictures of some 20 KB every 33 ms, stamped with when they were
        // made, a key frame whenever one is asked for.
        const auto t0 = Clock::now();
        std::atomic<bool> running{true};
        std::thread source([&] {
            auto next = Clock::now();
            while (running) {
                std::this_thread::sleep_until(next);
                next += 33ms;
                if (steering->held) continue;
                const bool key = steering->keyframe.exchange(false);
                const auto made = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
                if (!s.agent().write_video(static_cast<std::uint64_t>(made.count()) + 1, key, key ? 90'000 : 20'000,
                                           1s) &&
                    key)
                    steering->keyframe = true;
            }
        });
        std::this_thread::sleep_for(4s);
        s.line()->set_down(true);
        std::this_thread::sleep_for(5s);
        s.line()->set_down(false);
        const auto returned = Clock::now();
        std::this_thread::sleep_for(4s);
        running = false;
        source.join();

        // From the return on: when the first picture made after it arrived,
        // and the last arrival of one made before it.
        std::optional<Clock::time_point> first_fresh;
        std::optional<Clock::time_point> last_stale;
        std::size_t stale_after_return = 0;
        for (const auto& a : s.viewer().video_arrivals()) {
            if (a.arrived < returned || a.pts_us == 0) continue;
            const auto made = t0 + std::chrono::microseconds(a.pts_us - 1);
            if (made >= returned) {
                if (!first_fresh) first_fresh = a.arrived;
            } else {
                ++stale_after_return;
                last_stale = a.arrived;
                EXPECT_TRUE(!first_fresh) << "a picture made before the line returned came after a fresh one";
            }
        }
        ASSERT_TRUE(first_fresh) << "no picture made after the line returned reached the viewer";
        const auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - returned).count(); };
        std::printf("%s: first fresh picture %.0f ms after the return; %zu older ones after it, the last at %.0f ms\n",
                    flow_control ? "held at the source" : "dropped when stale", ms(*first_fresh), stale_after_return,
                    last_stale ? ms(*last_stale) : 0.0);
        // A second allowed, and half again for a loaded machine; the old
        // sender first sent every picture the outage had queued, seconds of
        // them.
        EXPECT_LT(ms(*first_fresh), 1500.0);
        if (last_stale) {
            EXPECT_LT(ms(*last_stale), 1500.0);
        }
        EXPECT_TRUE(s.viewer().faults().empty()) << s.viewer().faults().front();
        s.signal_shutdown();
        ASSERT_TRUE(s.wait_for_run());
    }
}

}  // namespace
}  // namespace ov::host_daemon::broker
