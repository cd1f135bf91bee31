/*
 * The agent's reading side is run here over a socket pair, from a framed JSON command written at
 * the daemon's end to its effect at the agent's. read_command() turns one frame into an AgentBound
 * value or an error; inbound_task() passes such commands to the dispatcher until a read fails, and
 * returns that error. In the other tests the frames are written first and the reader then runs on
 * the same thread. The pointer flood needs a reader, a writer and an input thread at once, because
 * it is about how they hold each other back.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_host_actions.h"
#include "input_flood.h"
#include "link_test_support.h"
#include "ov/base/log.h"
#include "ov/host_agent/inbound_task.h"
#include "ov/host_session/input_loop.h"
#include "ov/proto/json.h"

namespace ov::host_agent {
namespace {

using AB = host_ipc::AgentBound;

// The id and operation must match the file_op row in the table below, which is compared with this
// value.
proto::FileOpRequest home_dir_request() {
    proto::FileOpRequest req;
    req.request_id = 7;
    req.op = proto::FileOp::GetHomeDir{};
    return req;
}

// The inbound side of an agent on one end of a socket pair.
struct LinkedAgent {
    // Must stay above link, which is built on it. In the same way dispatch comes last, after the
    // cells, queue and actions it is made from.
    asio::io_context io;
    test::SocketPair link{io};
    host_session::CaptureLoopHandles cells = host_session::CaptureLoopHandles::agent_defaults();
    test::FakeHostActions actions;
    std::pair<host_session::InputCmdSender, host_session::InputCmdReceiver> queue =
        host_session::make_input_cmd_queue();
    CommandDispatcher dispatch{cells, queue.first, actions};
};

// Every kind the daemon can send, as the agent reads it off the socket.
TEST(InboundTask, ReadsEveryCommandKindOffTheSocket) {
    // Some rows test a limit. The width 4294967295 is the largest a 32-bit unsigned value holds.
    // The chunk's bytes show that the base64 reader passes over spaces, line breaks and a stray
    // "=": what remains is QUJD, which decodes to ABC.
    const struct {
        std::string json;
        AB expected;
    } cases[] = {
        {R"({"kind":"heartbeat_ping"})", AB::HeartbeatPing{}},
        {R"({"kind":"inject_input","event":{"kind":"MouseMove","x":0.5,"y":0.25}})",
         AB::InjectInput{proto::InputEvent::MouseMove{0.5f, 0.25f}}},
        {R"({"kind":"force_keyframe"})", AB::ForceKeyframe{}},
        {R"({"kind":"set_quality","quality":"medium"})", AB::SetQuality{proto::Quality::Medium}},
        {R"({"kind":"set_monitor","id":"2"})", AB::SetMonitor{"2"}},
        {R"({"kind":"lock_workstation"})", AB::LockWorkstation{}},
        {R"({"kind":"set_input_disabled","disabled":true})", AB::SetInputDisabled{true}},
        {R"({"kind":"set_blackout","enabled":true})", AB::SetBlackout{true}},
        {R"({"kind":"set_wallpaper_removed","removed":false})", AB::SetWallpaperRemoved{false}},
        {R"({"kind":"set_show_host_cursor","shown":true})", AB::SetShowHostCursor{true}},
        {R"({"kind":"set_file_transfer_unrestricted","unrestricted":true})", AB::SetFileTransferUnrestricted{true}},
        {R"({"kind":"set_paused","paused":false})", AB::SetPaused{false}},
        {R"({"kind":"set_display_resolution","width":4294967295,"height":0})",
         AB::SetDisplayResolution{4294967295u, 0}},
        {R"({"kind":"set_capture_scale","width":1280,"height":720})", AB::SetCaptureScale{1280, 720}},
        {R"({"kind":"file_op","req":{"request_id":7,"op":{"kind":"GetHomeDir"}}})", AB::FileOp{home_dir_request()}},
        {R"({"kind":"file_transfer_chunk","transfer_id":1,"offset":2,"bytes":"Q U=J\nD"})",
         AB::FileTransferChunk{1, 2, {'A', 'B', 'C'}}},
        {R"({"kind":"file_transfer_download_credit","transfer_id":1,"bytes":65536})",
         AB::FileTransferDownloadCredit{1, 65536}},
        {R"({"kind":"set_blackout_lists"})", AB::SetBlackoutLists{}},
        {R"({"kind":"set_blackout_lists","window_classes":"","title_patterns":null})",
         AB::SetBlackoutLists{std::string(), std::nullopt}},
        {R"({"kind":"open_system_panel","panel":"display_settings"})",
         AB::OpenSystemPanel{proto::SystemPanel::DisplaySettings}},
        {R"({"kind":"set_clipboard_files","paths":["/a","/b c"]})", AB::SetClipboardFiles{{"/a", "/b c"}}},
        {R"({"kind":"set_audio_capture","enabled":false})", AB::SetAudioCapture{false}},
        {R"({"kind":"shutdown","reason":"ignored"})", AB::Shutdown{}},
        // Member order is free; unknown members are passed over.
        {R"({"x":1,"kind":"force_keyframe"})", AB::ForceKeyframe{}},
        // A viewer event of a kind this side does not know is no error.
        {R"({"kind":"inject_input","event":{"kind":"mousemove","x":1}})",
         AB::InjectInput{proto::InputEvent::Unknown{}}},
    };
    // One link serves all rows, so each read must consume exactly its own frame or the next row
    // would start in the wrong place.
    asio::io_context io;
    test::SocketPair link(io);
    for (const auto& c : cases) {
        test::write_json_frame(link.daemon, c.json);
        auto read = test::run(io, read_command(link.agent));
        ASSERT_TRUE(read) << c.json << ": " << read.error().to_string();
        EXPECT_EQ(*read, c.expected) << c.json;
    }
}

// Each of these ends the link: the reason is logged with the kind, the stop
// flag rises and the display mode is put back.
TEST(InboundTask, ACommandThatDoesNotDecodeEndsTheLink) {
    // Several rows lie just past a limit. The sizes -1 and 4294967296 fall on either side of the
    // 32-bit unsigned range. QUJDR has a fifth base64 character, whose six bits do not make a
    // byte, and the "-" in QU-D is the byte 0x2d. Kinds are matched with their case, so Set_paused
    // is unknown. Where the kind is given twice, or a second object follows the first, no kind is
    // logged, only "(unreadable)".
    const struct {
        std::string json;
        std::string kind;       // as logged
        std::string error_has;  // in the error that ended the loop
    } cases[] = {
        {R"({"kind":"set_paused"})", "set_paused", "missing field `paused`"},
        {R"({"kind":"Set_paused","paused":true})", "Set_paused", "unknown variant"},
        {R"({"kind":"force_keyframe","kind":"force_keyframe"})", "(unreadable)", "duplicate field `kind`"},
        {R"({"kind":"set_display_resolution","width":-1,"height":2})", "set_display_resolution", "json decode"},
        {R"({"kind":"set_display_resolution","width":4294967296,"height":2})", "set_display_resolution",
         "json decode"},
        {R"({"kind":"file_transfer_chunk","transfer_id":1,"offset":2,"bytes":"QUJDR"})", "file_transfer_chunk",
         "base64: truncated input"},
        {R"({"kind":"file_transfer_chunk","transfer_id":1,"offset":2,"bytes":"QU-D"})", "file_transfer_chunk",
         "base64: invalid byte 0x2d"},
        {R"({"kind":"heartbeat_ping"}{"kind":"heartbeat_ping"})", "(unreadable)", "json decode"},
        {R"({"kind":"set_input_disabled","disabled":null})", "set_input_disabled", "json decode"},
    };
    for (const auto& c : cases) {
        // A new agent for each row, since the stop flag and the recorded calls of the last one
        // would spoil the checks.
        LinkedAgent a;
        test::write_json_frame(a.link.daemon, c.json);
        // This good command is already in the socket when the task starts, so a keyframe flag that
        // stays down shows that reading stopped, not that there was nothing left to read.
        test::write_json_frame(a.link.daemon, R"({"kind":"force_keyframe"})");
        log::Capture logs;
        // The task has no success value: what it returns is the error that ended it.
        Error ended = test::run(a.io, inbound_task(a.link.agent, a.dispatch));

        const std::string text = ended.to_string();
        EXPECT_TRUE(text.starts_with("json decode: ")) << text;
        EXPECT_NE(text.find(c.error_has), std::string::npos) << text;
        // Nothing after the bad command is applied.
        EXPECT_FALSE(a.cells.force_keyframe->load()) << c.json;
        EXPECT_TRUE(a.cells.stop->load());
        // The single call is the restore at the end of the link. In the rows with a bad
        // set_display_resolution it also shows that the command itself never reached the action.
        EXPECT_EQ(a.actions.resolutions.size(), 1u);
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 2u) << c.json;
        EXPECT_EQ(lines[0].message, "daemon command did not decode");
        EXPECT_TRUE(lines[0].fields.starts_with(" kind=" + c.kind)) << lines[0].fields;
        EXPECT_EQ(lines[1].message, "daemon read loop ended");
        EXPECT_EQ(lines[1].level, log::Level::info);
    }
}

TEST(InboundTask, DaemonClosingBetweenFramesIsEarlyEofAfterEveryCommandApplied) {
    LinkedAgent a;
    test::write_json_frame(a.link.daemon, R"({"kind":"set_paused","paused":false})");
    test::write_json_frame(a.link.daemon, R"({"kind":"set_quality","quality":"low"})");
    // What was written before the close can still be read, so the task meets both frames before
    // the end of the stream. Both commands change a start value (paused, and quality 2), so the
    // checks below can tell they were applied.
    a.link.daemon.close();
    log::Capture logs;
    Error ended = test::run(a.io, inbound_task(a.link.agent, a.dispatch));
    EXPECT_EQ(ended.to_string(), "early eof");
    EXPECT_FALSE(a.cells.paused->load());
    EXPECT_EQ(a.cells.quality->load(), 0);
    EXPECT_TRUE(a.cells.stop->load());
    ASSERT_EQ(logs.count("daemon read loop ended"), 1u);
    EXPECT_EQ(logs.lines().back().fields, " error=\"early eof\"");
}

// A viewer's pointer flood on the link, with an injector that cannot keep
// up: the moves it is behind with are merged, everything else arrives in
// order, and the link is read no further ahead of the injector than the
// input queue holds, so a command behind the flood waits its turn.
TEST(InboundTask, AFloodOfMovesIsMergedAndTheLinkIsReadOnlyAsFastAsInputIsApplied) {
    using namespace std::chrono_literals;
    using host_session::testing::InputFlood;
    using host_session::testing::SlowInjector;
    LinkedAgent a;
    const InputFlood flood;
    // Shared between the injector, which fills it on the input thread, and this test, which waits
    // on it.
    auto record = std::make_shared<SlowInjector::Record>();
    std::promise<void> go_on;
    auto input_thread = std::thread([&, rx = std::move(a.queue.second), go = go_on.get_future().share()]() mutable {
        // The injector is given two probes: how many commands are queued, and whether the quality
        // cell has reached 0. That cell starts at 2, so 0 means the set_quality command in the
        // middle of the flood has been applied.
        host_session::input_apply_loop(std::move(rx), [&]() -> Result<std::unique_ptr<input::InputSink>> {
            return std::make_unique<SlowInjector>(
                record, go, [probe = a.queue.first] { return probe.queued(); },
                [cells = a.cells] { return cells.quality->load() == 0; });
        });
    });
    // The returned error is dropped because the test itself brings about the end by closing the
    // daemon's side.
    auto reader = std::thread([&] { (void)test::run(a.io, inbound_task(a.link.agent, a.dispatch)); });
    // The daemon's side writes with the socket's own back-pressure.
    auto writer = std::thread([&] {
        auto inject = [&](const proto::InputEvent& e) {
            test::write_json_frame(a.link.daemon, proto::to_json(AB{AB::InjectInput{e}}));
        };
        for (const auto& e : flood.before_marker) inject(e);
        // This is the marker. It goes to a cell and not through the input queue, so the moment it
        // takes effect shows how far the link has been read ahead of the injector.
        test::write_json_frame(a.link.daemon, R"({"kind":"set_quality","quality":"low"})");
        for (const auto& e : flood.after_marker) inject(e);
    });

    // The injector is let go only once it holds an event and the queue behind it is full. Released
    // sooner, it might keep up, and neither the merging nor the limit on reading ahead would be
    // put to the test.
    ASSERT_TRUE(SlowInjector::wait(*record, 10s, [](const auto& r) { return r.held; }));
    ASSERT_TRUE(host_session::testing::wait_until_full(a.queue.first, 10s));
    go_on.set_value();
    writer.join();
    // The closing event must have been applied before the shutdown below, or discard() could drop
    // input that the checks expect.
    ASSERT_TRUE(SlowInjector::wait(*record, 30s, [](const auto& r) {
        return !r.applied.empty() && InputFlood::is_closing(r.applied.back());
    }));
    // Closing the link ends the reader, so nothing more is queued after its join. Then discard()
    // must come before the input thread's join: senders are still alive in a.queue and in the
    // probe, so the loop cannot take their absence as its end.
    a.link.daemon.close();
    reader.join();
    a.queue.first.discard();
    input_thread.join();

    std::lock_guard lock(record->mu);
    flood.expect_applied(record->applied);
    host_session::testing::expect_bounded_at_marker(flood, *record);
    // Read after the join, so it includes what the input loop does on its way out.
    EXPECT_EQ(record->released, 1);
}

TEST(InboundTask, OversizedFrameEndsTheLink) {
    asio::io_context io;
    test::SocketPair link(io);
    // 0x4000001 is 67108865, one more than 64 MiB. Only the length is sent and no body follows, so
    // the refusal has to come from the length alone; a reader that went on to the body would wait
    // for bytes that never arrive.
    auto word = test::be32(0x4000001);
    asio::write(link.daemon, asio::buffer(word));
    auto read = test::run(io, read_command(link.agent));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), "frame too large: 67108865");
}

}  // namespace
}  // namespace ov::host_agent
