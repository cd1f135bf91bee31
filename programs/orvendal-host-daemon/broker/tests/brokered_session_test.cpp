// A whole brokered session on loopback: the test relay and viewer on their
// threads, the run on the host's io_context, and the test as the agent on
// the other end of a socket pair.
#include <gtest/gtest.h>

#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "broker_test_support.h"
#include "ov/base/process_runner.h"
#include "ov/host_daemon/broker/run_session.h"
#include "ov/host_ipc/agent_bound.h"
#include "ov/host_ipc/framing.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"

namespace ov::host_daemon::broker {
namespace {

using namespace std::chrono_literals;
using host_ipc::AgentBound;
using host_ipc::AgentEvent;

// Walks one session in order: registration, viewer join, video towards the viewer, input towards
// the agent, then the end of the run. The test thread plays the agent and blocks on futures, while
// the coroutines run on the host thread.
TEST(BrokeredSession, PairsCarriesVideoAndInputAndRestoresTheHostAtTheEnd) {
    auto relay = ov::testing::TestRelay::start().value();
    asio::io_context io;
    // Keeps io.run() from returning whenever no handler is pending, since the test keeps spawning
    // work on it later.
    auto work = asio::make_work_guard(io);
    auto pair = testing::agent_pair(io, 501);
    RecordingProcessRunner runner;
    auto system = platform::system::make_macos_system_actions(runner);
    auto status = std::make_shared<StatusPublisher>();
    auto watch = async::watch<bool>(false);

    selfinit::SessionPlan plan;
    plan.relay_addr = relay->address();
    plan.relay_tls_fingerprint = relay->fingerprint_hex();
    plan.password = "pw";
    plan.desired_code = "123456789";
    BrokerEnv env{system.get(), "Loopback Host", std::string(64, 'c'), {}, kRootActionLimit};
    imp::PhaseCallback phase(plan.desired_code, plan.password, status);
    auto run = asio::co_spawn(io, run_session(plan, std::move(pair.conn), watch.rx, phase, env), asio::use_future);
    std::thread host([&io] { io.run(); });

    auto read_command = [&]() -> Result<AgentBound> {
        auto f = asio::co_spawn(io, host_ipc::read_framed<AgentBound>(pair.agent), asio::use_future);
        if (f.wait_for(10s) != std::future_status::ready) return fail("no command in time");
        return f.get();
    };
    auto write_frame = [&](std::uint64_t pts, bool key) {
        std::vector<std::uint8_t> data(1000, 0x42);
        // The get() below blocks until the write has finished, so the local data outlives the
        // coroutine that sends it.
        auto f = asio::co_spawn(io, host_ipc::write_video_frame(pair.agent, pts, key, data), asio::use_future);
        return f.get();
    };

    auto reg = relay->wait_for_registration(5s);
    ASSERT_TRUE(reg) << reg.error().to_string();
    ASSERT_TRUE(reg->assigned_code);
    ov::testing::TestViewer viewer;
    ov::testing::TestViewer::JoinOptions join;
    join.relay_addr = relay->address();
    join.fingerprint_hex = relay->fingerprint_hex();
    // The viewer joins with the code the relay assigned, not with the desired one in the plan.
    join.code = reg->assigned_code->display();
    join.password = "pw";
    join.direct = false;
    auto joined = viewer.join(join, 5s);
    ASSERT_TRUE(joined) << joined.error().to_string();

    auto first = read_command();
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(*first, AgentBound{AgentBound::SetPaused{false}});
    // Read only after the first command has arrived: by then the phase must already have been
    // published.
    EXPECT_EQ(status->current().phase, host_ipc::SessionPhase::Paired);

    ASSERT_TRUE(write_frame(1, true));
    ASSERT_TRUE(write_frame(2, false));
    // Of the two frames written one is a keyframe, and wake_frames must stand at exactly 1 once
    // both have arrived.
    EXPECT_TRUE(viewer.wait_for([](const ov::testing::ViewerStats& s) { return s.frames >= 2 && s.wake_frames == 1; },
                                5s));

    const proto::InputEvent move{proto::InputEvent::MouseMove{0.5f, 0.25f}};
    ASSERT_TRUE(viewer.send_input(move));
    bool injected = false;
    // Other commands may come ahead of the input, so up to ten are read and the ones that differ
    // are passed over. The coordinates 0.5 and 0.25 are exact in binary, which suits the
    // comparison by equality.
    for (int i = 0; i < 10 && !injected; ++i) {
        auto c = read_command();
        ASSERT_TRUE(c) << c.error().to_string();
        injected = *c == AgentBound{AgentBound::InjectInput{move}};
    }
    EXPECT_TRUE(injected);

    // Setting the watch to true asks the run to end, and the commands that restore the host
    // follow.
    watch.tx.send(true);
    std::vector<AgentBound> tail;
    // Commands from before the end may still be in the link, so the tail can start with them.
    // Reading stops at the wallpaper command, which makes it the last entry: with five entries the
    // restoring three are at 2, 3 and 4.
    for (int i = 0; i < 10; ++i) {
        auto c = read_command();
        if (!c) break;
        tail.push_back(*c);
        if (*c == AgentBound{AgentBound::SetWallpaperRemoved{false}}) break;
    }
    // Must stop the test here: with fewer than three entries the unsigned size() - 3 below would
    // wrap around.
    ASSERT_GE(tail.size(), 3u);
    EXPECT_EQ(tail[tail.size() - 3], AgentBound{AgentBound::SetInputDisabled{false}});
    EXPECT_EQ(tail[tail.size() - 2], AgentBound{AgentBound::SetBlackout{false}});
    EXPECT_EQ(tail[tail.size() - 1], AgentBound{AgentBound::SetWallpaperRemoved{false}});
    // The bounded wait comes first because get() alone would block forever on a run that never
    // ends.
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(run.get());

    work.reset();
    // Makes io.run() return even with handlers still pending, so the join below can finish. The
    // thread has to be joined before its destructor runs, or the process terminates.
    io.stop();
    host.join();
}

}  // namespace
}  // namespace ov::host_daemon::broker
