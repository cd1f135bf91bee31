// The real agent program against a fake daemon, on a private Xvfb and
// PulseAudio.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../../libs/host-session/tests/h264_test_decoder.h"
#include "agent_program_fixture.h"
#include "fake_daemon.h"
#include "x_held_input.h"

namespace ov::host_agent {
namespace {

using namespace std::chrono_literals;
using AB = host_ipc::AgentBound;
using AE = host_ipc::AgentEvent;
using testing::FakeDaemon;
using testing::is;
using test::AgentProgram;
using test::kAgentProgram;

bool near(const std::array<int, 3>& bgr, std::uint32_t rgb) {
    const int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    return std::abs(bgr[2] - r) < 40 && std::abs(bgr[1] - g) < 40 && std::abs(bgr[0] - b) < 40;
}

TEST_F(AgentProgram, StreamsToTheDaemonAndEndsWithTheLink) {
    platform::screen::testing::XTestClient painter(xvfb_->display());
    painter.fill(0, 0, 1920, 1080, 0x2050C0);
    FakeDaemon daemon(socket_path());
    auto agent = start_agent();

    auto hello = daemon.wait_hello(10s);
    ASSERT_TRUE(hello) << agent->out() << agent->err();
    // It offers video flow control: the daemon may hold its video and set its bit rate.
    EXPECT_EQ(*hello,
              host_ipc::Hello(host_ipc::Hello::Agent{5, static_cast<std::uint32_t>(::getuid()), true}));

    auto first_heartbeat = daemon.wait_event(is<AE::Heartbeat>, 5s);
    ASSERT_TRUE(first_heartbeat);
    auto monitors = daemon.wait_event(is<AE::MonitorsChanged>, 5s);
    ASSERT_TRUE(monitors);
    const auto& list = std::get<AE::MonitorsChanged>(monitors->event.variant()).list.monitors;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].is_primary);
    EXPECT_TRUE(list[0].is_selected);
    EXPECT_EQ(list[0].width, 1920u);
    EXPECT_TRUE(daemon.wait_event(is<AE::Audio>, 5s));
    EXPECT_TRUE(daemon.wait_event(
        [](const AE& e) { return is<AE::CursorChanged>(e) || is<AE::CursorImage>(e) || is<AE::CursorPosition>(e); },
        5s));

    // Paused from the start: no picture until the daemon resumes it.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(daemon.wait_event(is<AE::Frame>, 0ms));
    daemon.send(AB::SetPaused{false});
    std::size_t at = 0;
    auto frame = daemon.wait_event(is<AE::Frame>, 10s, 0, &at);
    ASSERT_TRUE(frame) << agent->out();
    EXPECT_TRUE(std::get<AE::Frame>(frame->event.variant()).keyframe);
    host_session::testing::H264TestDecoder decoder;
    bool painted = false;
    for (std::size_t i = at; !painted; ++i) {
        auto next = daemon.wait_event(is<AE::Frame>, 5s, i, &i);
        ASSERT_TRUE(next) << "no picture showed the painted screen";
        for (const auto& pic : decoder.decode(std::get<AE::Frame>(next->event.variant()).data))
            painted = painted || (pic.width == 1920 && near(pic.at(960, 540), 0x2050C0));
    }

    // Pause and resume: the first picture after the resume is a key frame.
    daemon.send(AB::SetPaused{true});
    // Pictures already encoded still arrive; wait until they have.
    std::size_t before_resume = daemon.event_count();
    do {
        before_resume = daemon.event_count();
        std::this_thread::sleep_for(500ms);
    } while (daemon.wait_event(is<AE::Frame>, 0ms, before_resume));
    daemon.send(AB::SetPaused{false});
    painter.fill(0, 0, 1920, 1080, 0xC05020);
    auto resumed = daemon.wait_event(is<AE::Frame>, 10s, before_resume);
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(std::get<AE::Frame>(resumed->event.variant()).keyframe);

    // Heartbeats every 5 s on the grid of the first one.
    std::size_t first_at = 0;
    ASSERT_TRUE(daemon.wait_event(is<AE::Heartbeat>, 0ms, 0, &first_at));
    auto second = daemon.wait_event(is<AE::Heartbeat>, 8s, first_at + 1);
    ASSERT_TRUE(second);
    const auto gap = second->at - first_heartbeat->at;
    EXPECT_GT(gap, 4500ms);
    EXPECT_LT(gap, 6000ms);

    const auto closed = std::chrono::steady_clock::now();
    daemon.close();
    auto status = agent->wait_exit(5s);
    ASSERT_TRUE(status) << agent->out();
    EXPECT_EQ(*status, 0) << agent->out() << agent->err();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
    const auto out = agent->out();
    EXPECT_NE(out.find("agent TCC status at startup screen_recording=true accessibility=true"), std::string::npos) << out;
    EXPECT_NE(out.find("connected to daemon; starting capture + input uid="), std::string::npos);
    // Which side sees the end first is a race: the reader's end of stream
    // (a reset when the daemon closed with our frames still unread) or a
    // write that fails meanwhile.
    const bool by_reader = out.find("daemon read loop ended error=") != std::string::npos &&
                           out.find("inbound task ended") != std::string::npos;
    const bool by_writer = out.find("outbound task ended") != std::string::npos;
    EXPECT_TRUE(by_reader || by_writer) << out;
    // The encoder's settings and summary are log lines, not standard error.
    EXPECT_EQ(agent->err().find("libx264"), std::string::npos) << agent->err();
}

TEST_F(AgentProgram, InjectedInputReachesAWindow) {
    FakeDaemon daemon(socket_path());
    auto agent = start_agent();
    ASSERT_TRUE(daemon.wait_hello(10s));
    ov::testing::X11WindowReader reader(xvfb_->display());
    std::this_thread::sleep_for(200ms);
    reader.drain();
    daemon.send(AB::InjectInput{proto::InputEvent::MouseMove{0.25f, 0.5f}});
    auto motion = reader.next_motion(5s);
    ASSERT_TRUE(motion) << agent->out();
    EXPECT_NEAR(motion->x_root, 480, 2);
    EXPECT_NEAR(motion->y_root, 540, 2);
    daemon.send(AB::InjectInput{proto::InputEvent::TypeChar{"k"}});
    EXPECT_EQ(reader.typed(5s), "k");
    daemon.close();
    EXPECT_EQ(agent->wait_exit(5s), 0);
}

// Whichever way the agent ends, the local keyboard works again, the display
// is back in its own mode, and no key or button the viewer left pressed is
// still down on the display.
TEST_F(AgentProgram, LocalChangesAreUndoneOnEveryWayOut) {
    enum class Way { DaemonCloses, DaemonStopsReading, Sigterm, Sigint, Sighup };
    const struct {
        Way way;
        const char* name;
        int status;
        // The daemon closing ends the reading side, but a heartbeat written
        // meanwhile can fail first and end the run by the writing side.
        std::vector<std::string> logged;
    } ways[] = {
        {Way::DaemonCloses, "daemon closes", 0, {"inbound task ended", "outbound task ended"}},
        {Way::DaemonStopsReading, "daemon stops reading", 0, {"outbound task ended"}},
        {Way::Sigterm, "SIGTERM", 128 + SIGTERM, {"agent ending on signal"}},
        {Way::Sigint, "SIGINT", 128 + SIGINT, {"agent ending on signal"}},
        {Way::Sighup, "SIGHUP", 128 + SIGHUP, {"agent ending on signal"}},
    };
    ASSERT_EQ(screen_size(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
    const std::string display = xvfb_->display();
    ASSERT_TRUE(test::held_input(display).empty()) << test::held_input(display).describe();
    for (const auto& w : ways) {
        SCOPED_TRACE(w.name);
        std::filesystem::remove(socket_path());
        FakeDaemon daemon(socket_path());
        auto agent = start_agent();
        ASSERT_TRUE(daemon.wait_hello(10s));
        daemon.send(AB::SetInputDisabled{true});
        daemon.send(AB::SetDisplayResolution{1280, 720});
        for (int i = 0; i < 100 && screen_size().first != 1280; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(screen_size(), (std::pair<std::uint32_t, std::uint32_t>{1280, 720})) << agent->out();
        // The viewer leaves with a key and the left button down, moving.
        daemon.send(AB::InjectInput{proto::InputEvent::Key{proto::Key::KeyA, true, {}, false}});
        daemon.send(AB::InjectInput{proto::InputEvent::MouseButton{proto::MouseButton::Left, true, 0.5f, 0.5f}});
        for (int i = 0; i < 100; ++i)
            daemon.send(AB::InjectInput{proto::InputEvent::MouseMove{0.2f + 0.005f * static_cast<float>(i), 0.3f}});
        test::HeldInput held;
        for (int i = 0; i < 500 && ((held = test::held_input(display)).keys.empty() || held.buttons.empty()); ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(held.keys.empty() || held.buttons.empty()) << held.describe() << agent->out();
        ASSERT_FALSE(local_keys_arrive()) << agent->out();

        switch (w.way) {
            case Way::DaemonCloses: daemon.close(); break;
            case Way::DaemonStopsReading: daemon.stop_reading(); break;
            case Way::Sigterm: agent->signal(SIGTERM); break;
            case Way::Sigint: agent->signal(SIGINT); break;
            case Way::Sighup: agent->signal(SIGHUP); break;
        }
        auto status = agent->wait_exit(10s);
        ASSERT_TRUE(status) << agent->out();
        EXPECT_EQ(*status, w.status) << agent->out() << agent->err();
        const auto out = agent->out();
        EXPECT_TRUE(std::any_of(w.logged.begin(), w.logged.end(),
                                [&](const std::string& line) { return out.find(line) != std::string::npos; }))
            << out;
        const auto left = test::held_input(display);
        EXPECT_TRUE(left.empty()) << "held while the viewer was there: " << held.describe()
                                  << "; still held after the agent: " << left.describe();
        // Whatever was left, the next way starts from nothing pressed.
        test::let_go(display, left);
        EXPECT_EQ(screen_size(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
        EXPECT_TRUE(local_keys_arrive());
    }
}

TEST_F(AgentProgram, ACommandThatDoesNotDecodeEndsTheAgent) {
    FakeDaemon daemon(socket_path());
    auto agent = start_agent();
    ASSERT_TRUE(daemon.wait_hello(10s));
    ASSERT_TRUE(daemon.wait_event(is<AE::Heartbeat>, 5s));
    // A kind of another letter case: no command of the list.
    daemon.send_raw(R"({"kind":"Set_paused","paused":false})");
    auto status = agent->wait_exit(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const auto out = agent->out();
    const auto decode = out.find("daemon command did not decode kind=Set_paused error=\"json decode: unknown variant");
    const auto ended = out.find("daemon read loop ended error=\"json decode: ");
    EXPECT_NE(decode, std::string::npos) << out;
    EXPECT_NE(ended, std::string::npos) << out;
    EXPECT_LT(decode, ended);
    EXPECT_NE(out.find("inbound task ended"), std::string::npos);
}

TEST_F(AgentProgram, NobodyListeningIsExitStatusOne) {
    // A log filter that does not parse falls back to "info".
    auto agent = start_agent({"OV_AGENT_CONNECT_ATTEMPTS=3", "OV_AGENT_CONNECT_DELAY_MS=100", "OV_LOG=loud,,="});
    const auto t0 = std::chrono::steady_clock::now();
    auto status = agent->wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 150ms);
    EXPECT_EQ(agent->err(), "Error: connect daemon agent socket: connect " + socket_path().string() +
                                ": No such file or directory\n");
    EXPECT_NE(agent->out().find("agent TCC status at startup"), std::string::npos) << agent->out();
    EXPECT_NE(agent->out().find("orvendal_base::log: invalid log filter; logging at info ignored=\"=\""),
              std::string::npos)
        << agent->out();
}

TEST_F(AgentProgram, ReportsTheLockStateOnlyOnceItChanges) {
    FakeDaemon daemon(socket_path());
    auto agent = start_agent();
    ASSERT_TRUE(daemon.wait_hello(10s));
    platform::screen::testing::XTestClient screen(xvfb_->display());
    // Unlocked at the start: nothing to report.
    EXPECT_FALSE(daemon.wait_event(is<AE::HostLocked>, 1500ms));
    screen.force_screen_saver(true);
    std::size_t at = 0;
    auto locked = daemon.wait_event(is<AE::HostLocked>, 5s, 0, &at);
    screen.force_screen_saver(false);
    ASSERT_TRUE(locked) << agent->out();
    EXPECT_TRUE(std::get<AE::HostLocked>(locked->event.variant()).locked);
    auto unlocked = daemon.wait_event(is<AE::HostLocked>, 5s, at + 1);
    ASSERT_TRUE(unlocked);
    EXPECT_FALSE(std::get<AE::HostLocked>(unlocked->event.variant()).locked);
    daemon.close();
    EXPECT_EQ(agent->wait_exit(5s), 0);
}

TEST_F(AgentProgram, RejectedHelloIsExitStatusOne) {
    const struct {
        host_ipc::HelloAck answer;
        std::string error;
    } cases[] = {
        {host_ipc::HelloAck::Rejected{"not now"},
         "Error: daemon rejected agent handshake: Rejected { reason: \"not now\" }\n"},
        {host_ipc::HelloAck::VersionMismatch{6},
         "Error: daemon rejected agent handshake: VersionMismatch { service_version: 6 }\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(socket_path());
        FakeDaemon daemon(socket_path(), c.answer);
        auto agent = start_agent();
        auto status = agent->wait_exit(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        EXPECT_EQ(agent->err(), c.error);
    }
}

TEST(AgentBundle, DescriptionSitsInItsOwnSectionOfTheExecutable) {
    std::string dump;
    ASSERT_EQ(ov::testing::run_and_wait({"/usr/bin/objdump", "-s", "-j", "__info_plist", kAgentProgram}, {}, &dump),
              0);
    // objdump shows the bytes as hex; compare them with the file's.
    std::ifstream plist(ov::testing::beside_this_program(OV_AGENT_INFO_PLIST), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(plist)), std::istreambuf_iterator<char>());
    ASSERT_NE(text.find("<string>com.orvendal.host.agent</string>"), std::string::npos);
    // Each line: address, four groups of four bytes in hex (padded with
    // spaces on the last line), then the bytes as text.
    std::string hex_from_dump;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 2 || line[0] != ' ' || !std::isxdigit(static_cast<unsigned char>(line[1]))) continue;
        const auto hex_start = line.find(' ', 1) + 1;
        for (char ch : line.substr(hex_start, 35))
            if (ch != ' ') hex_from_dump += ch;
    }
    std::string hex_of_file;
    for (unsigned char ch : text) {
        static const char* digits = "0123456789abcdef";
        hex_of_file += digits[ch >> 4];
        hex_of_file += digits[ch & 15];
    }
    EXPECT_EQ(hex_from_dump, hex_of_file);
}

}  // namespace
}  // namespace ov::host_agent
