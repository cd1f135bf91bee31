// The in-app road as a user meets it: the page starts a session in the
// application's own process, a viewer pairs with the code and password the
// page shows, sees and hears the machine, drives its pointer and keyboard,
// sends host-control commands, moves to the direct path and back, and
// leaves; the application then hosts the next session under the same code
// and a second viewer pairs with it. Prints the road's figures.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "in_app_road_fixture.h"
#include "ov/testing/latency_samples.h"

namespace ov::e2e {
namespace {

using proto::HostControlCmd;
using proto::InputEvent;
using Argv = std::vector<std::string>;

// The latency loop makes this many screen changes, and the check after it wants 30 * 9 / 10 = 27
// of them seen, so three may go missing.
constexpr int kLatencyChanges = 30;

// When each decoded picture was ready, by its index (the viewer's thread
// writes, the test reads).
struct DecodeTimes {
    std::mutex mu;
    std::map<std::uint64_t, Clock::time_point> at;

    // The callback holds `this`, so the object has to outlive the viewer it is handed to; the test
    // declares `decoded` before `viewer` for that reason, since locals are destroyed in reverse
    // order.
    testing::TestViewer::Callbacks callbacks() {
        return {.on_picture = [this](const testing::Picture& p) {
                    std::lock_guard lock(mu);
                    at[p.index] = Clock::now();
                },
                .on_video = {}};
    }
    // A picture with no recorded entry falls back to its own `arrived` time, so a caller gets a
    // usable time point either way.
    Clock::time_point of(const testing::Picture& p) {
        std::lock_guard lock(mu);
        auto it = at.find(p.index);
        return it == at.end() ? p.arrived : it->second;
    }
};

// One long test whose stages build on each other: each needs the session state the last one left.
// ASSERT guards what later lines depend on and stops the test, while EXPECT records a failure and
// lets the road go on. After an early stop, TearDown aborts and joins the runner that is still
// recorded.
TEST_F(InAppRoad, ASessionFromThePageToTheViewerAndTheNextOne) {
    // ---- the page starts a session; no daemon link, so it runs in process --
    step("start_session from the page (anonymous, no daemon link)");
    // The call's own reply is just the text "null"; the code and password reach the page
    // afterwards as session events, which is why the test polls for them next.
    auto started = host_lib::start_session(
        shell_, host_, host_lib::StartSessionArgs{host_lib::StartSessionArgs::Anonymous{"abcd2345", std::nullopt}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, "null");
    // The predicate asks for a code as well as the status, because the code is dereferenced right
    // below.
    auto waiting = wait_for_event([](const PageEvent& e) { return e.status == "waiting" && e.code; }, 0, 60s);
    ASSERT_TRUE(waiting) << "the page never showed a session code";
    const std::string code = *waiting->second.code;
    const std::string password = waiting->second.password.value_or("");
    EXPECT_EQ(password, "abcd2345");
    auto events = page_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().status, "connecting");
    // The same session seen from the relay: the code it assigned, in its display form, has to be
    // the one the page showed.
    auto registration = relay_->wait_for_registration(30s);
    ASSERT_TRUE(registration) << registration.error().to_string();
    EXPECT_EQ(registration->protocol_version, 4u);
    EXPECT_EQ(registration->password, "abcd2345");
    ASSERT_TRUE(registration->assigned_code);
    EXPECT_EQ(registration->assigned_code->display(), code);

    // ---- a viewer pairs with what the page shows ------------------------------
    step("viewer pairs with the page's code and password");
    DecodeTimes decoded;
    auto viewer = std::make_unique<testing::TestViewer>(decoded.callbacks());
    const auto join_started = Clock::now();
    auto joined = viewer->join(join_options(code, password), 30s);
    ASSERT_TRUE(joined) << joined.error().to_string();
    // Taken before the wait for the page event, so the 20 ms polling in wait_for_event does not
    // count towards the pairing figure.
    const double pairing_ms = ms_since(join_started);
    auto paired = wait_for_event([&](const PageEvent& e) { return e.status == "paired" && e.code == code; },
                                 waiting->first, 30s);
    EXPECT_TRUE(paired) << "the page never showed the viewer as connected";

    // ---- the picture is the painted screen -----------------------------------
    step("decoded picture shows the painted screen");
    // At 1280x720 the sampled centres are x = 320 and 960, y = 180 and 540, each within 30 of its
    // painted colour. Frames that do not match yet are passed over until the limit.
    auto picture = viewer->wait_for_frame([](const testing::Picture& p) { return shows_quadrants(p); }, 60s);
    ASSERT_TRUE(picture) << picture.error().to_string();
    // Uses the time noted in the decode callback, not the time this thread woke up, so the waiting
    // adds nothing to the figure.
    const double first_picture_ms = std::chrono::duration<double, std::milli>(decoded.of(*picture) - join_started).count();
    EXPECT_TRUE(viewer->monitors()) << "a monitor list reaches the viewer";
    EXPECT_TRUE(viewer->encoder_info()) << "the encoder is named to the viewer";
    // Has to be an ASSERT: front() below needs at least one message in the list.
    ASSERT_TRUE(viewer->wait_for([](const testing::ViewerStats& s) { return s.file_stream_messages >= 1; }, 30s,
                                 "the file-operation stream's hello"));
    EXPECT_EQ(viewer->file_stream_messages().front(), R"({"kind":"Hello"})");

    // ---- the tone is heard -----------------------------------------------------
    step("viewer hears the tone");
    auto audio = viewer->wait_for_audio(100, 60s);
    ASSERT_TRUE(audio) << audio.error().to_string();
    const auto pcm = viewer->recent_audio();
    const double tone = tone_amplitude(pcm, kToneHz);
    // The loudest of three frequencies away from 440 Hz stands for noise. With the factor of 20
    // below, a tone of amplitude 0.2 passes only while this stays under 0.01.
    const double off_tone = std::max({tone_amplitude(pcm, 1000), tone_amplitude(pcm, 3000), tone_amplitude(pcm, 150)});
    // Interleaved stereo at 48 kHz is 96 values per millisecond, so 48000 values print as 500 ms.
    std::printf("[ in-app road ]   audio: %zu ms decoded, %.0f Hz amplitude %.3f, off-tone at most %.4f\n",
                pcm.size() / 96, kToneHz, tone, off_tone);
    EXPECT_GT(tone, 0.01) << "the tone is audible";
    EXPECT_GT(tone, 20 * off_tone) << "what is heard is the tone";
    EXPECT_EQ(viewer->stats().wake_frames, 0u);

    // ---- the direct path ----------------------------------------------------------
    step("the session moves to the direct path");
    // Both waits come before any input is sent; without the second, the pointer and typing checks
    // could pass over the relay and say nothing about the direct path.
    auto direct = viewer->wait_for_direct(60s);
    ASSERT_TRUE(direct) << direct.error().to_string();
    ASSERT_TRUE(viewer->wait_for([](const testing::ViewerStats& s) { return s.input_on_direct; }, 30s,
                                 "input on the direct path"));

    // ---- pointer and keyboard reach the test window ------------------------------
    step("pointer and typing reach the test window (over the direct path)");
    reader_->drain();
    // Positions are fractions of the screen: 0.25 * 1280 = 320 and 0.75 * 720 = 540, checked to
    // within 2 pixels.
    ASSERT_TRUE(viewer->send_input(InputEvent{InputEvent::MouseMove{0.25f, 0.75f}}));
    auto motion = reader_->next_motion(20s);
    ASSERT_TRUE(motion) << "no pointer motion reached the window";
    EXPECT_NEAR(motion->x_root, kWidth / 4, 2);
    EXPECT_NEAR(motion->y_root, 3 * kHeight / 4, 2);
    const std::string text = "ov road";
    ASSERT_TRUE(viewer->send_input(InputEvent{InputEvent::TypeChar{text}}));
    std::string typed;
    // Reads once per character, seven times for "ov road", and joins the pieces, so a lost or
    // swapped character shows up in the comparison.
    for (std::size_t i = 0; i < text.size(); ++i) typed += reader_->typed(20s);
    EXPECT_EQ(typed, text);

    // ---- host-control commands reach their actions, which are only recorded --------
    step("host-control commands reach their actions (recorded, never run)");
    // Each command is paired with the exact error the viewer should get back; nullopt means it
    // succeeds. SetInputDisabled stays in force afterwards, and the local key check below relies
    // on it.
    const std::vector<std::pair<HostControlCmd, std::optional<std::string>>> commands = {
        {HostControlCmd{HostControlCmd::LockWorkstation{}}, std::nullopt},
        {HostControlCmd{HostControlCmd::Reboot{}}, std::nullopt},
        {HostControlCmd{HostControlCmd::SetQuality{proto::Quality::Medium}}, std::nullopt},
        {HostControlCmd{HostControlCmd::SetInputDisabled{true}}, std::nullopt},
        {HostControlCmd{HostControlCmd::OpenSystemPanel{proto::SystemPanel::Services}},
         "open_system_panel: unknown / unsupported panel Services on Linux"},
        {HostControlCmd{HostControlCmd::SendCtrlAltDel{}}, "Ctrl+Alt+Del has no equivalent on this platform"},
        {HostControlCmd{HostControlCmd::Shutdown{}}, "shutdown is not supported in the in-app host mode"},
        {HostControlCmd{HostControlCmd::LogoffActiveSession{}},
         "logoff_active_session is not supported in the in-app host mode"},
    };
    // Keyed by command kind, so results may arrive in any order. Kinds in the list must differ, as
    // a repeated one would overwrite the earlier entry here and in `results`.
    std::map<std::string, std::optional<std::string>> expected_results;
    for (const auto& [cmd, error] : commands) {
        ASSERT_TRUE(viewer->send_host_control(cmd));
        expected_results[std::string(proto::host_control_cmd_kind(cmd))] = error;
    }
    ASSERT_TRUE(viewer->wait_for(
        [n = commands.size()](const testing::ViewerStats& s) { return s.host_control_results >= n; }, 30s,
        "a result for every command"));
    std::map<std::string, std::optional<std::string>> results;
    for (const auto& r : viewer->host_control_results()) results[r.cmd] = r.error;
    EXPECT_EQ(results, expected_results);
    // A multiset ignores the order of the calls but not their number: a second reboot would fail
    // the comparison. It is compared again at the end of the test.
    const std::multiset<Argv> expected_argv = {{"/usr/bin/loginctl", "lock-session"}, {"/usr/bin/systemctl", "reboot"}};
    const auto calls = processes_.calls();
    EXPECT_EQ(std::multiset<Argv>(calls.begin(), calls.end()), expected_argv)
        << "the screen lock and the restart went to the recording runner, and nothing else did";
    reader_->drain();
    reader_->press_local_key(38);
    EXPECT_EQ(reader_->count_key_presses(1s), 0) << "the viewer blocked local input";

    // ---- one fallback: the viewer resumes on the relay with a key frame ---------------
    step("the direct path fails once; the viewer resumes on the relay");
    // The snapshot must precede the close; taken later, it might already include the fallback or
    // its key frame, and the wait below would look for another.
    const auto before = viewer->stats();
    viewer->close_direct_path();
    const auto closed_at = Clock::now();
    auto resumed = viewer->wait_for(
        [&before](const testing::ViewerStats& s) {
            return s.fallbacks > before.fallbacks && !s.on_direct && s.keyframes > before.keyframes;
        },
        30s, "a key frame on the relay after the fallback");
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    const double resume_ms = ms_since(closed_at);
    // Much tighter than the 30 s wait above, so a slow resume is still measured and reported as a
    // failure while the test goes on.
    EXPECT_LT(resume_ms, 2000) << "the key frame on the relay comes within 2 s of the fallback";
    reader_->drain();
    // A different spot from the earlier move, x = 960 instead of 320, so the pointer really has to
    // travel and a motion event can follow.
    ASSERT_TRUE(viewer->send_input(InputEvent{InputEvent::MouseMove{0.75f, 0.25f}}));
    motion = reader_->next_motion(20s);
    ASSERT_TRUE(motion) << "input goes on over the relay";
    EXPECT_NEAR(motion->x_root, 3 * kWidth / 4, 2);
    // Counts from the snapshot made before the path was closed: with 400 packets then, the wait
    // ends at 426.
    ASSERT_TRUE(viewer->wait_for(
        [audio = before.audio_packets](const testing::ViewerStats& s) { return s.audio_packets > audio + 25; }, 30s,
        "audio on the relay throughout"));

    // ---- figures: frame rate and change-to-decoded-frame latency -----------------------
    step("measuring frames per second while the screen changes");
    double fps = 0;
    {
        // The animator uses this flag by reference, so it must be joined before the block ends.
        // Nothing between its start and join() may return early: destroying a joinable std::thread
        // terminates the program.
        std::atomic<bool> stop{false};
        std::thread animator([&] {
            // The thread makes its own painter, which leaves `painter_` to the test thread alone.
            host_session::testing::XScreenPainter corner(xvfb_.display());
            for (int i = 0; !stop; ++i) {
                // Alternating black and white makes each fill a real change of the screen.
                corner.fill(0, 0, 64, 64, (i % 2) ? 0x000000 : 0xFFFFFF);
                std::this_thread::sleep_for(16ms);
            }
        });
        const auto f0 = viewer->stats().frames;
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(5s);
        // Divides by the measured time because sleep_for may overrun: 150 frames in 5000 ms give
        // 30.0.
        fps = (viewer->stats().frames - f0) / (ms_since(t0) / 1000.0);
        stop = true;
        animator.join();
    }

    step("measuring change-to-decoded-frame latency");
    std::vector<double> latency_ms;
    {
        // The fixed seed repeats the same gaps on each run with a given standard library, while
        // their spread of 100 to 250 ms keeps changes from falling into step with the frame rate.
        std::mt19937 rng{2026};
        std::uniform_int_distribution<int> gap_ms{100, 250};
        for (int i = 0; i < kLatencyChanges; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
            const std::uint32_t rgb = testing::change_colour(i);
            const auto t0 = Clock::now();
            painter_->fill(0, 0, kWidth, kHeight, rgb);
            // Only the centre pixel is compared, within 40, so successive colours must lie further
            // apart than that or an older frame would match. A change not seen in 10 s adds no
            // sample.
            auto shown = viewer->wait_for_frame(
                [rgb](const testing::Picture& p) { return near_colour(p.at(kWidth / 2, kHeight / 2), rgb, 40); }, 10s);
            if (shown) latency_ms.push_back(std::chrono::duration<double, std::milli>(decoded.of(*shown) - t0).count());
        }
    }
    EXPECT_GE(latency_ms.size(), static_cast<std::size_t>(kLatencyChanges * 9 / 10)) << "most changes are seen";
    EXPECT_EQ(viewer->faults(), std::vector<std::string>{});

    // ---- the viewer leaves; the session ends and gives local input back --------------------
    step("the viewer leaves; the session ends");
    // Noted before the close, so the search neither misses an event sent at once nor matches one
    // from earlier in the session.
    const std::size_t events_before_leave = page_events().size();
    viewer->close();
    auto reconnecting = wait_for_event([](const PageEvent& e) { return e.status == "reconnecting"; },
                                       events_before_leave, 60s);
    ASSERT_TRUE(reconnecting) << "the session did not end when the viewer left";
    EXPECT_TRUE(local_key_reaches_window(20s)) << "local input still blocked after the session";

    // ---- the next session, under the same rules -----------------------------------------------
    step("the application hosts the next session; a second viewer pairs");
    // Searching from the reconnecting event skips the first session's own "waiting" event, which
    // would otherwise match at once.
    auto next_waiting = wait_for_event([](const PageEvent& e) { return e.status == "waiting" && e.code; },
                                       reconnecting->first, 60s);
    ASSERT_TRUE(next_waiting) << "no next session after the viewer left";
    auto next_registration = relay_->wait_for_registration(30s);
    ASSERT_TRUE(next_registration) << next_registration.error().to_string();
    EXPECT_EQ(next_registration->desired_code, registration->assigned_code) << "the next session asks for the same code";
    EXPECT_EQ(next_registration->password, "abcd2345");
    // The latency loop left the screen one flat colour, so shows_quadrants could not succeed for
    // the second viewer without this repaint.
    paint_quadrants();
    testing::TestViewer second;
    const auto second_join = Clock::now();
    auto second_joined = second.join(join_options(*next_waiting->second.code, password), 30s);
    ASSERT_TRUE(second_joined) << second_joined.error().to_string();
    const double second_pairing_ms = ms_since(second_join);
    auto second_picture = second.wait_for_frame([](const testing::Picture& p) { return shows_quadrants(p); }, 60s);
    ASSERT_TRUE(second_picture) << second_picture.error().to_string();
    ASSERT_TRUE(second.wait_for([](const testing::ViewerStats& s) { return s.frames >= 10; }, 30s, "frames flow"));
    // Local input was given back when the first session ended, so it is blocked afresh here; that
    // gives the check after end_session something to prove.
    ASSERT_TRUE(second.send_host_control(HostControlCmd{HostControlCmd::SetInputDisabled{true}}));
    ASSERT_TRUE(second.wait_for([](const testing::ViewerStats& s) { return s.host_control_results >= 1; }, 30s,
                                "the input block's result"));
    EXPECT_EQ(second.host_control_results().front().error, std::nullopt);
    reader_->drain();
    reader_->press_local_key(38);
    EXPECT_EQ(reader_->count_key_presses(1s), 0) << "the second viewer blocked local input";

    // ---- the page ends the session, and local input comes back with it ----------------------------
    step("end_session from the page; local input is given back");
    // The second viewer is still connected, so this time the end comes from the host's side and
    // the viewer has to be told of it.
    auto ended = host_lib::end_session(shell_, host_);
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_TRUE(second.wait_for([](const testing::ViewerStats& s) { return s.primary_ended; }, 60s,
                                "the host ends the second session"));
    EXPECT_TRUE(local_key_reaches_window(20s)) << "local input still blocked after the page ended the session";
    auto events_after = page_events();
    ASSERT_FALSE(events_after.empty());
    EXPECT_EQ(events_after.back().status, "idle");
    EXPECT_EQ(second.faults(), std::vector<std::string>{});
    // The recorder keeps calls from the whole run, so the same two commands must still be all
    // there is.
    const auto all_calls = processes_.calls();
    EXPECT_EQ(std::multiset<Argv>(all_calls.begin(), all_calls.end()), expected_argv) << "no further host action";

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("[ in-app road ] figures (%dx%d, one process: host, relay, viewer and decoders)\n", kWidth, kHeight);
    std::printf("[ in-app road ]   pairing (join to keys): %.0f ms; to the first decoded picture: %.0f ms\n",
                pairing_ms, first_picture_ms);
    std::printf("[ in-app road ]   second session pairing: %.0f ms\n", second_pairing_ms);
    std::printf("[ in-app road ]   frames per second at the viewer (screen changing): %.1f\n", fps);
    std::printf("[ in-app road ]   fallback to key frame on the relay: %.0f ms\n", resume_ms);
    testing::summarise_ms("[ in-app road ]   change to decoded frame", latency_ms);
    // Linux reports ru_maxrss in KiB, so 512000 prints as 500.0 MiB.
    std::printf("[ in-app road ]   peak RSS: %.1f MiB\n", usage.ru_maxrss / 1024.0);
    std::fflush(stdout);
}

}  // namespace
}  // namespace ov::e2e
