// Video through a line slower than the agent sends, and through one that goes
// down for seconds: the pictures the viewer gets are never older than the
// line makes them, whether the agent can be held at the source or only its
// stale pictures dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "session_fixture.h"

namespace ov::host_daemon::broker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The agent as the daemon steers it: held or not, and whether its next
// picture must be a key frame.
struct Steering {
    std::atomic<bool> held{false};
    std::atomic<bool> keyframe{true};
    std::atomic<std::size_t> keyframes_asked{0};
};

testing::SessionOptions steered_session(bool flow_control, const std::shared_ptr<Steering>& steering,
                                        ov::testing::ImpairedLine::Options line) {
    testing::SessionOptions options{.video_flow_control = flow_control};
    options.agent_answer = [steering](const host_ipc::AgentBound& command) {
        if (auto* h = std::get_if<host_ipc::AgentBound::SetVideoHeld>(&command)) steering->held = h->held;
        if (std::holds_alternative<host_ipc::AgentBound::ForceKeyframe>(command)) {
            steering->keyframe = true;
            ++steering->keyframes_asked;
        }
        return std::vector<testing::FakeAgent::Outgoing>{};
    };
    options.line = std::move(line);
    return options;
}

// The agent's capture loop: a picture every 33 ms that it is not held,
// stamped with when it was made, a key frame first and whenever one is
// asked for.
class StampedPictures {
public:
    StampedPictures(testing::FakeAgent& agent, Steering& steering, std::size_t delta_bytes, std::size_t key_bytes)
        : thread_([this, &agent, &steering, delta_bytes, key_bytes] {
              auto next = Clock::now();
              while (running_) {
                  std::this_thread::sleep_until(next);
                  next += 33ms;
                  if (steering.held) continue;
                  const bool key = steering.keyframe.exchange(false);
                  if (!agent.write_video(stamp(Clock::now()), key, key ? key_bytes : delta_bytes, 1s) && key)
                      steering.keyframe = true;
              }
          }) {}
    ~StampedPictures() { stop(); }
    StampedPictures(const StampedPictures&) = delete;
    StampedPictures& operator=(const StampedPictures&) = delete;

    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    Clock::time_point t0() const { return t0_; }
    // When the picture of this stamp was made.
    Clock::time_point made(std::uint64_t pts_us) const { return t0_ + std::chrono::microseconds(pts_us - 1); }

private:
    // Never 0: the first picture is made at t0.
    std::uint64_t stamp(Clock::time_point t) const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t - t0_).count()) + 1;
    }

    const Clock::time_point t0_ = Clock::now();
    std::atomic<bool> running_{true};
    std::thread thread_;
};

const char* agent_kind(bool flow_control) {
    return flow_control ? "held at the source" : "dropped when stale";
}

TEST(SessionSlowLine, NoPictureGetsOlderThanTheLineMakesIt) {
    for (const bool flow_control : {true, false}) {
        SCOPED_TRACE(agent_kind(flow_control));
        // 2 Mbit/s towards the viewer, while the agent offers some 10.
        ov::testing::ImpairedLine::Options line;
        line.up = {.delay = 20ms, .rate_bps = 2'000'000, .buffer_bytes = 64 * 1024};
        line.down = {.delay = 20ms};
        auto steering = std::make_shared<Steering>();
        testing::SessionFixture s(steered_session(flow_control, steering, line));
        ASSERT_TRUE(s.start());
        StampedPictures source(s.agent(), *steering, 40 * 1024, 60 * 1024);
        std::this_thread::sleep_for(12s);
        source.stop();

        // Past the first seconds (the line's own start), the age of every
        // picture on arrival: from when it was made to when the viewer had
        // it. The line itself takes some 200 ms for one.
        std::vector<double> ages_ms;
        for (const auto& a : s.viewer().video_arrivals()) {
            const auto made = source.made(a.pts_us);
            if (made - source.t0() < 6s) continue;
            ages_ms.push_back(std::chrono::duration<double, std::milli>(a.arrived - made).count());
        }
        ASSERT_GE(ages_ms.size(), 5u) << "hardly any pictures crossed the line";
        std::sort(ages_ms.begin(), ages_ms.end());
        const double p90 = ages_ms[ages_ms.size() * 9 / 10];
        // Generous for a loaded machine; a sender that queues what the line
        // cannot carry is seconds behind by now.
        EXPECT_LT(p90, 1500.0) << "median " << ages_ms[ages_ms.size() / 2] << " ms over " << ages_ms.size()
                               << " pictures";
        std::printf("%s: %zu pictures, age median %.0f ms, p90 %.0f ms\n", agent_kind(flow_control), ages_ms.size(),
                    ages_ms[ages_ms.size() / 2], p90);
        EXPECT_TRUE(s.viewer().faults().empty()) << s.viewer().faults().front();
        s.signal_shutdown();
        ASSERT_TRUE(s.wait_for_run());
    }
}

// The viewer types while the line holds the agent back, as a user does: its
// input reaches the agent link in the same moments as the acknowledgements
// that let the held video go, and the relay writer asks for a hold or a
// release at the moment a command for the agent is queued. The agent still
// learns of every one: it sends nothing the line has no room for (no
// picture waits at the daemon long enough to be dropped, so no key frame is
// asked for), and it is let go each time the line has room, so every change
// on the screen reaches the viewer within the line's own delay.
TEST(SessionSlowLine, TheViewersInputNeverHidesAHoldOrAReleaseFromTheAgent) {
    // 2 Mbit/s with 3 % loss and 70 +- 20 ms each way, while the agent
    // offers some 5 Mbit/s.
    ov::testing::ImpairedLine::Options line;
    line.up = {.delay = 70ms, .jitter = 20ms, .loss = 0.03, .rate_bps = 2'000'000, .buffer_bytes = 64 * 1024};
    line.down = {.delay = 70ms, .jitter = 20ms, .loss = 0.03};
    auto steering = std::make_shared<Steering>();
    testing::SessionFixture s(steered_session(true, steering, line));
    ASSERT_TRUE(s.start());
    StampedPictures source(s.agent(), *steering, 20 * 1024, 60 * 1024);

    // A key pressed or let go every millisecond or so.
    std::atomic<bool> typing{true};
    std::atomic<std::size_t> typed{0};
    std::thread typist([&] {
        using proto::InputEvent;
        for (bool pressed = true; typing; pressed = !pressed) {
            if (!s.viewer().send_input(InputEvent{InputEvent::Key{proto::Key::KeyA, pressed, {}, false}})) break;
            ++typed;
            std::this_thread::sleep_for(1ms);
        }
    });
    // Past the session's first seconds (the line's own start and the
    // daemon's key-frame nudges), twelve seconds of it.
    std::this_thread::sleep_for(4s);
    const auto measured_from = Clock::now();
    const std::size_t asked_before = steering->keyframes_asked;
    std::this_thread::sleep_for(12s);
    const std::size_t keyframes_asked = steering->keyframes_asked - asked_before;
    const auto measured_until = Clock::now() - 3s;

    // For a change at each moment of the measured span, how long it waited
    // to be seen: until the first picture made after it reached the viewer.
    const auto arrivals = s.viewer().video_arrivals();
    std::vector<double> waits_ms;
    for (auto change = measured_from; change < measured_until; change += 10ms) {
        std::optional<Clock::time_point> seen;
        for (const auto& a : arrivals)
            if (source.made(a.pts_us) >= change && (!seen || a.arrived < *seen)) seen = a.arrived;
        waits_ms.push_back(std::chrono::duration<double, std::milli>(seen.value_or(Clock::now()) - change).count());
    }
    ASSERT_FALSE(waits_ms.empty());
    std::sort(waits_ms.begin(), waits_ms.end());
    const double median = waits_ms[waits_ms.size() / 2], longest = waits_ms.back();
    std::printf("%zu keys typed; change to picture median %.0f ms, p95 %.0f ms, longest %.0f ms; %zu key frames "
                "asked\n",
                typed.load(), median, waits_ms[waits_ms.size() * 95 / 100], longest, keyframes_asked);
    // A hold the agent missed lets pictures through that wait at the
    // daemon until they are dropped, each time with a key frame asked for:
    // dozens in these seconds. A line's burst of losses may age one.
    EXPECT_LE(keyframes_asked, 4u);
    // The line takes some 300 ms for a picture, a second now and then for
    // one behind a loss; three leave room for a loaded machine. A release
    // the agent missed waits for the next change of rate the daemon asks
    // for: seconds, or the rest of the session.
    EXPECT_LT(longest, 3000.0) << "median " << median << " ms";

    // With the pictures stopped and the line drained, the agent ends free.
    source.stop();
    EXPECT_TRUE(s.agent().wait_for([](const std::vector<host_ipc::AgentBound>& commands) {
        for (auto it = commands.rbegin(); it != commands.rend(); ++it)
            if (const auto* h = std::get_if<host_ipc::AgentBound::SetVideoHeld>(&*it)) return !h->held;
        return true;
    })) << "the agent is still held with nothing left to send";
    typing = false;
    typist.join();
    EXPECT_GT(typed.load(), 500u);
    EXPECT_TRUE(s.viewer().faults().empty()) << s.viewer().faults().front();
    s.signal_shutdown();
    ASSERT_TRUE(s.wait_for_run());
}

// A line that goes down for five seconds and comes back: what the viewer
// sees next is the screen as it is then, not the pictures that aged
// meanwhile.
TEST(SessionSlowLine, TheFirstPictureAfterAnOutageIsFresh) {
    for (const bool flow_control : {true, false}) {
        SCOPED_TRACE(agent_kind(flow_control));
        ov::testing::ImpairedLine::Options line;
        line.up = {.delay = 20ms, .loss = 0.005, .rate_bps = 25'000'000};
        line.down = {.delay = 20ms, .loss = 0.005};
        auto steering = std::make_shared<Steering>();
        testing::SessionFixture s(steered_session(flow_control, steering, line));
        ASSERT_TRUE(s.start());
        StampedPictures source(s.agent(), *steering, 20'000, 90'000);
        std::this_thread::sleep_for(4s);
        s.line()->set_down(true);
        std::this_thread::sleep_for(5s);
        s.line()->set_down(false);
        const auto returned = Clock::now();
        std::this_thread::sleep_for(4s);
        source.stop();

        // From the return on: when the first picture made after it arrived,
        // and the last arrival of one made before it.
        std::optional<Clock::time_point> first_fresh;
        std::optional<Clock::time_point> last_stale;
        std::size_t stale_after_return = 0;
        for (const auto& a : s.viewer().video_arrivals()) {
            if (a.arrived < returned) continue;
            if (source.made(a.pts_us) >= returned) {
                if (!first_fresh) first_fresh = a.arrived;
            } else {
                ++stale_after_return;
                last_stale = a.arrived;
                EXPECT_TRUE(!first_fresh) << "a picture made before the line returned came after a fresh one";
            }
        }
        ASSERT_TRUE(first_fresh) << "no picture made after the line returned reached the viewer";
        const auto ms = [&](Clock::time_point t) {
            return std::chrono::duration<double, std::milli>(t - returned).count();
        };
        std::printf("%s: first fresh picture %.0f ms after the return; %zu older ones after it, the last at %.0f ms\n",
                    agent_kind(flow_control), ms(*first_fresh), stale_after_return,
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
