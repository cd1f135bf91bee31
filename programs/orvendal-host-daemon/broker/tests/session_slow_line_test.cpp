// Video through a line slower than the agent sends: the pictures the viewer
// gets are never older than the line makes them, whether the agent can be
// held at the source or only its stale pictures dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "session_fixture.h"

namespace ov::host_daemon::broker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SessionSlowLine, NoPictureGetsOlderThanTheLineMakesIt) {
    for (const bool flow_control : {true, false}) {
        SCOPED_TRACE(flow_control ? "an agent that can be held" : "an agent that cannot be held");
        auto held = std::make_shared<std::atomic<bool>>(false);
        testing::SessionOptions options{.video_flow_control = flow_control};
        options.agent_answer = [held](const host_ipc::AgentBound& command) {
            if (auto* h = std::get_if<host_ipc::AgentBound::SetVideoHeld>(&command)) held->store(h->held);
            return testing::answer_keyframes(command);
        };
        // 2 Mbit/s towards the viewer, while the agent offers some 10.
        ov::testing::ImpairedLine::Options line;
        line.up = {.delay = 20ms, .rate_bps = 2'000'000, .buffer_bytes = 64 * 1024};
        line.down = {.delay = 20ms};
        options.line = line;
        testing::SessionFixture s(options);
        ASSERT_TRUE(s.start());

        // The agent's capture loop: a picture every 33 ms that it is not
        // held, stamped with when it was made.
        const auto t0 = Clock::now();
        std::atomic<bool> running{true};
        std::thread source([&] {
            auto next = Clock::now();
            for (bool first = true; running; first = false) {
                std::this_thread::sleep_until(next);
                next += 33ms;
                if (held->load()) continue;
                const auto made = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
                (void)s.agent().write_video(static_cast<std::uint64_t>(made.count()), first, 40 * 1024, 1s);
            }
        });
        std::this_thread::sleep_for(12s);
        running = false;
        source.join();

        // Past the first seconds (the line's own start), the age of every
        // picture on arrival: from when it was made to when the viewer had
        // it. The line itself takes some 200 ms for one.
        std::vector<double> ages_ms;
        for (const auto& a : s.viewer().video_arrivals()) {
            if (a.pts_us == 0) continue;  // the key frames the agent answers with
            const auto made = t0 + std::chrono::microseconds(a.pts_us);
            if (made - t0 < 6s) continue;
            ages_ms.push_back(std::chrono::duration<double, std::milli>(a.arrived - made).count());
        }
        ASSERT_GE(ages_ms.size(), 5u) << "hardly any pictures crossed the line";
        std::sort(ages_ms.begin(), ages_ms.end());
        const double p90 = ages_ms[ages_ms.size() * 9 / 10];
        // Generous for a loaded machine; a sender that queues what the line
        // cannot carry is seconds behind by now.
        EXPECT_LT(p90, 1500.0) << "median " << ages_ms[ages_ms.size() / 2] << " ms over " << ages_ms.size()
                               << " pictures";
        std::printf("%s: %zu pictures, age median %.0f ms, p90 %.0f ms\n",
                    flow_control ? "held at the source" : "dropped when stale", ages_ms.size(),
                    ages_ms[ages_ms.size() / 2], p90);
        EXPECT_TRUE(s.viewer().faults().empty()) << s.viewer().faults().front();
        s.signal_shutdown();
        ASSERT_TRUE(s.wait_for_run());
    }
}

}  // namespace
}  // namespace ov::host_daemon::broker
