// A viewer that moves the pointer faster than its agent takes commands,
// through a whole brokered session: the input that follows the flood must not
// wait behind every move of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "session_fixture.h"

namespace ov::host_daemon::broker {
namespace {

using namespace std::chrono_literals;
using host_ipc::AgentBound;
using proto::InputEvent;
using testing::SessionFixture;
using Clock = std::chrono::steady_clock;

AgentBound inject(InputEvent event) { return AgentBound{AgentBound::InjectInput{std::move(event)}}; }

bool is_move(const AgentBound& command) {
    const auto* input = std::get_if<AgentBound::InjectInput>(&command);
    return input && std::holds_alternative<InputEvent::MouseMove>(input->event);
}

TEST(SessionInputFlood, AKeyAndAMoveAfterAFloodReachTheAgentPromptly) {
    // An agent that takes a millisecond over each pointer move: a fifth of
    // the rate the viewer sends them at.
    testing::SessionOptions options;
    options.agent_answer = [](const AgentBound& command) {
        if (is_move(command)) std::this_thread::sleep_for(1ms);
        return std::vector<testing::FakeAgent::Outgoing>{};
    };
    SessionFixture s(options);
    ASSERT_TRUE(s.start());
    auto& viewer = s.viewer();

    // 20,000 moves at 5,000 a second, in batches of 50.
    constexpr int kMoves = 20000, kBatch = 50;
    constexpr double kRate = 5000;
    const auto flood_start = Clock::now();
    for (int sent = 0; sent < kMoves; sent += kBatch) {
        std::vector<InputEvent> batch;
        for (int i = sent; i < sent + kBatch; ++i) {
            const float a = static_cast<float>(i) * 0.01f;
            batch.push_back(InputEvent{InputEvent::MouseMove{0.5f + 0.4f * std::cos(a), 0.5f + 0.4f * std::sin(a)}});
        }
        ASSERT_TRUE(viewer.send_inputs(batch));
        std::this_thread::sleep_until(flood_start + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>((sent + kBatch) / kRate)));
    }

    const auto key_sent = Clock::now();
    const InputEvent key_down{InputEvent::Key{proto::Key::KeyA, true, {}, false}};
    const InputEvent key_up{InputEvent::Key{proto::Key::KeyA, false, {}, false}};
    const InputEvent last_move{InputEvent::MouseMove{0.05f, 0.05f}};
    ASSERT_TRUE(viewer.send_inputs(std::vector<InputEvent>{key_down, key_up, last_move}));
    // Far longer than the session needs when the moves the agent has not yet
    // taken give way to the latest; far shorter than the agent takes to
    // work through the flood's backlog of some 16,000 moves one by one.
    const bool key_arrived = s.agent().wait_for_command(inject(key_down), 1, 6s);
    const auto key_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - key_sent).count();
    EXPECT_TRUE(key_arrived) << "the key after the flood had not reached the agent " << key_ms << " ms after it was sent";
    const bool move_arrived = s.agent().wait_for_command(inject(last_move), 1, key_arrived ? 6s : 0s);
    const auto move_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - key_sent).count();
    EXPECT_TRUE(move_arrived) << "the move after the flood had not reached the agent " << move_ms
                              << " ms after it was sent";
    std::printf("after %d moves at %.0f a second: the key at the agent after %lld ms, the move after %lld ms\n", kMoves,
                kRate, static_cast<long long>(key_ms), static_cast<long long>(move_ms));

    // What reached the agent keeps the viewer's order: the key after every
    // move of the flood, the move after the flood last.
    if (key_arrived && move_arrived) {
        const auto commands = s.agent().commands();
        const auto down = std::find(commands.begin(), commands.end(), inject(key_down));
        const auto up = std::find(commands.begin(), commands.end(), inject(key_up));
        const auto last = std::find(commands.begin(), commands.end(), inject(last_move));
        EXPECT_LT(down, up);
        EXPECT_LT(up, last);
        EXPECT_TRUE(std::none_of(down, commands.end(), [&](const AgentBound& c) { return is_move(c) && c != *last; }))
            << "a move of the flood reached the agent after the key";
    }

    s.signal_shutdown();
    ASSERT_TRUE(s.wait_for_run(30s));
}

}  // namespace
}  // namespace ov::host_daemon::broker
