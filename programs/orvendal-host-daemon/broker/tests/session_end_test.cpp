// How a brokered session ends: the first of its main tasks to end, or the
// shutdown signal, ends the run with success, and the host's local state is
// restored on the way out.
//
// The input router is not among the cases: it ends only once the relay
// reader has ended and closed its queue, so it can never be the first.
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace ov::host_daemon::broker {
namespace {

using namespace std::chrono_literals;
using host_ipc::AgentBound;
using testing::SessionFixture;

struct EndCase {
    const char* name;
    std::function<void(SessionFixture&)> provoke;
    const char* ending;
    // Whether the agent can still read the restore commands.
    bool agent_reads_restore = true;
    // Whether the agent keeps writing video while the session ends (a relay
    // writer learns of a lost stream only when it writes).
    bool video_flowing = false;
};

TEST(SessionEnd, EachTaskEndAndTheShutdownSignalEndTheRunAndRestoreTheHost) {
    const std::vector<EndCase> cases{
        {"viewer closes its connection", [](SessionFixture& s) { s.viewer().close(); }, "relay reader ended"},
        {"relay drops the host", [](SessionFixture& s) { s.relay().drop_host(); }, "relay reader ended"},
        {"viewer sends a record that is no input event",
         [](SessionFixture& s) {
             const std::string junk = "{\"kind\":";
             auto sent = s.viewer().send_raw_input(
                 std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()));
             ASSERT_TRUE(sent) << sent.error().to_string();
         },
         "relay reader ended"},
        {"viewer stops the host's primary stream", [](SessionFixture& s) { s.viewer().stop_relay_primary(); },
         "relay writer ended", true, true},
        {"agent closes its write side", [](SessionFixture& s) { s.agent().close_write(); }, "agent reader ended"},
        // The next command (the first key-frame nudge) finds the socket shut.
        {"agent closes its read side", [](SessionFixture& s) { s.agent().close_read(); }, "agent writer ended", false},
        {"shutdown signal", [](SessionFixture& s) { s.signal_shutdown(); }, "broker shutdown signalled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture s;
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(s.agent().write_video(1, true));
        ASSERT_TRUE(s.viewer().wait_for([](const auto& st) { return st.frames >= 1; }, 10s));

        std::optional<testing::VideoPump> video;
        if (c.video_flowing) video.emplace(s.agent());
        c.provoke(s);
        auto run = s.wait_for_run(20s);
        video.reset();
        ASSERT_TRUE(run) << "the run did not return";
        EXPECT_TRUE(*run) << run->error().to_string();

        EXPECT_EQ(s.log().count(c.ending), 1u);
        std::size_t endings = 0;
        for (const auto& line : testing::ending_lines()) endings += s.log().count(line);
        EXPECT_EQ(endings, 1u) << "exactly one ending is logged";

        if (!c.agent_reads_restore) continue;
        const AgentBound restore[3] = {AgentBound{AgentBound::SetInputDisabled{false}},
                                       AgentBound{AgentBound::SetBlackout{false}},
                                       AgentBound{AgentBound::SetWallpaperRemoved{false}}};
        ASSERT_TRUE(s.agent().wait_for_command(restore[2]));
        // The key-frame nudges run on by themselves and may come after.
        auto commands = s.agent().commands();
        std::erase(commands, AgentBound{AgentBound::ForceKeyframe{}});
        auto last = std::find(commands.begin(), commands.end(), restore[2]);
        ASSERT_GE(last - commands.begin(), 2);
        EXPECT_EQ(*(last - 2), restore[0]);
        EXPECT_EQ(*(last - 1), restore[1]);
    }
}

// However the run ends, returned or dropped by the session manager for a
// newer agent, before or after pairing, the host's relay connection is
// closed: neither the relay's registration nor a viewer is left holding on
// to a session that has gone.
TEST(SessionEnd, EveryEndOfTheRunClosesTheRelayConnection) {
    struct Case {
        const char* name;
        bool pair_first;
        bool abort;  // else the shutdown signal
    };
    auto check = [](const Case& c) {
        SCOPED_TRACE(c.name);
        SessionFixture s;
        if (c.pair_first) {
            ASSERT_TRUE(s.start());
        } else {
            ASSERT_TRUE(s.start_run());
        }
        if (c.abort)
            s.abort_run();
        else
            s.signal_shutdown();
        ASSERT_TRUE(s.wait_for_run(20s)) << "the run did not end";
        const auto end = s.relay_connection_end();
        ASSERT_TRUE(end) << "the host's relay connection is still open";
        EXPECT_EQ(end->rfind("connection closed by peer: code 0", 0), 0u) << *end;
    };
    for (const Case& c : {Case{"shutdown while waiting for the viewer", false, false},
                          Case{"dropped while waiting for the viewer", false, true},
                          Case{"dropped while the session runs", true, true}})
        check(c);
}

// However the run ends, the agent link closes once the run is over, so the
// agent ends and the next session can have a new one. A paused agent sends
// nothing but heartbeats, which no task passes on as a write that could
// fail; it must still see its input end, after the restore commands.
TEST(SessionEnd, EveryEndOfTheRunClosesTheAgentLinkEvenForAPausedAgent) {
    struct Case {
        const char* name;
        std::function<void(SessionFixture&)> end;
    };
    const std::vector<Case> cases{
        {"the viewer pauses the picture and leaves", [](SessionFixture& s) { s.viewer().close(); }},
        {"shutdown signal", [](SessionFixture& s) { s.signal_shutdown(); }},
        {"dropped for a newer agent", [](SessionFixture& s) { s.abort_run(); }},
    };
    const AgentBound paused{AgentBound::SetPaused{true}};
    const AgentBound wallpaper_back{AgentBound::SetWallpaperRemoved{false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture s;
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(s.viewer().send_host_control(proto::HostControlCmd{proto::HostControlCmd::SetPaused{true}}));
        ASSERT_TRUE(s.agent().wait_for_command(paused));

        // From here on the agent only says it is alive.
        std::atomic<bool> beating{true};
        std::thread heartbeats([&] {
            while (beating && !s.agent().input_ended()) {
                (void)s.agent().write(testing::FakeAgent::Outgoing{host_ipc::AgentEvent{host_ipc::AgentEvent::Heartbeat{}}}, 200ms);
                std::this_thread::sleep_for(50ms);
            }
        });
        c.end(s);
        const bool returned = s.wait_for_run(20s).has_value();
        // The stamp is taken when the run is known to be over; the wait is a
        // hang guard, the link ends at once.
        const bool input_ended = returned && s.agent().wait_for_input_end(2s);
        beating = false;
        heartbeats.join();
        ASSERT_TRUE(returned) << "the run did not end";
        EXPECT_TRUE(input_ended) << "the agent is still linked to a session that has ended";
        if (std::string(c.name) != "dropped for a newer agent") {
            EXPECT_EQ(s.agent().count(wallpaper_back), 1u) << "the restore commands did not reach the agent first";
        }
    }
}

}  // namespace
}  // namespace ov::host_daemon::broker
