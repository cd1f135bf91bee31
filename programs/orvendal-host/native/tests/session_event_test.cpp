/*
 * Checks what a session event turns into: JSON for the page, an image and tooltip for the tray,
 * and a stored latest event. FakeShell stands in for the desktop and records operations, tray
 * images and page events in order, so the tests can compare whole strings and lists. An event
 * changes the tray only once one is installed, which TrayFixture does up front. The last tests
 * drive the tray and window handlers, then setup(), whose tasks are joined before the results are
 * read.
 */
#include <gtest/gtest.h>

#include "fake_shell.h"
#include "ov/base/log.h"
#include "ov/host_lib/session_event.h"
#include "ov/host_lib/setup.h"
#include "test_support.h"

namespace ov::host_lib {
namespace {

using platform::shell::Image;
using platform::shell::TrayClick;
using testing::FakeShell;

// An event with `status` and the given fields set.
SessionEvent event(SessionStatus status, const std::function<void(SessionEvent&)>& fill = {}) {
    SessionEvent e;
    e.status = status;
    if (fill) fill(e);
    return e;
}

// Whole strings are compared, so key order counts too. An absent code, message or relay is written
// as null, while an absent password, viewer field or false identity_changed drops its key. Empty
// is not absent: the Error case sets password and message to "" and expects both as "".
TEST(SessionEventTest, JsonKeepsFourKeysAndLeavesOutAbsentOptionalOnes) {
    struct Case {
        SessionEvent event;
        const char* json;
    } cases[] = {
        {SessionEvent{}, R"({"status":"idle","code":null,"message":null,"relay":null})"},
        {event(SessionStatus::Connecting),
         R"({"status":"connecting","code":null,"message":null,"relay":null})"},
        {event(SessionStatus::Waiting, [](auto& e) { e.code = "123-456-789"; e.password = "abcdefgh"; }),
         R"({"status":"waiting","code":"123-456-789","password":"abcdefgh","message":null,"relay":null})"},
        {event(SessionStatus::Error, [](auto& e) { e.password = ""; e.message = ""; }),
         R"({"status":"error","code":null,"password":"","message":"","relay":null})"},
        {event(SessionStatus::Paired,
               [](auto& e) {
                   e.relay = SessionRelay{"Frankfurt 1", "eu"};
                   e.rejected_code = "111-222-333";
                   e.viewer_name = "Ana";
                   e.viewer_phone = "+1555";
                   e.viewer_avatar = "https://a/x.png";
               }),
         R"({"status":"paired","code":null,"message":null,"relay":{"display_name":"Frankfurt 1","region":"eu"},)"
         R"("rejected_code":"111-222-333","viewer_name":"Ana","viewer_phone":"+1555","viewer_avatar":"https://a/x.png"})"},
        {event(SessionStatus::Idle, [](auto& e) { e.identity_changed = true; }),
         R"({"status":"idle","code":null,"message":null,"relay":null,"identity_changed":true})"},
        {event(SessionStatus::Reconnecting, [](auto& e) { e.message = "line\n\"q\""; }),
         R"({"status":"reconnecting","code":null,"message":"line\n\"q\"","relay":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(c.event), c.json);
}

TEST(SessionEventTest, PairedTintFollowsThePixelRule) {
    Image icon{2, 1, {100, 200, 50, 255, 3, 10, 7, 128, 9, 9}};  // two pixels and two stray bytes
    // The expected bytes fit red / 4, green + 80 capped at 255 and blue / 2, rounded down, with
    // alpha kept: 100,200,50 gives 25,255,25 and 3,10,7 gives 0,90,3. The two bytes after the last
    // full pixel come through as they were.
    Image tinted = tint_for_viewer(icon);
    EXPECT_EQ(tinted.rgba, (std::vector<std::uint8_t>{25, 255, 25, 255, 0, 90, 3, 128, 9, 9}));
    EXPECT_EQ(tinted.width, 2);
    EXPECT_EQ(icon.rgba[0], 100) << "the default icon is never changed";
}

struct TrayFixture {
    FakeShell shell;
    Image icon{1, 1, {100, 200, 50, 255}};
    TrayFixture() {
        // The icon has to be in place before install, which returns false for a shell without one.
        shell.icon = icon;
        EXPECT_TRUE(tray::install(shell));
    }
};

TEST(SessionEventTest, EmitSetsImageThenTooltipAndAlwaysTintsFromTheDefaultIcon) {
    TrayFixture f;
    // Lets debug records of orvendal_host_lib through for the DIAG checks. The filter outlives
    // this test's objects, so it is put back before the first check that could return early.
    ASSERT_TRUE(ov::log::set_filter("info,orvendal_host_lib=debug"));
    ov::log::Capture capture;
    emit(f.shell, event(SessionStatus::Paired, [](auto& e) { e.code = "1"; e.password = "p"; }));
    emit(f.shell, event(SessionStatus::Paired));
    emit(f.shell, event(SessionStatus::Idle));
    emit(f.shell, event(SessionStatus::Error));
    (void)ov::log::set_filter("info");
    // Each event gives two operations, image first. Idle and Error share the default icon and the
    // plain tooltip; only Paired differs.
    EXPECT_EQ(f.shell.ops, (std::vector<std::string>{"tray-image", "tray-tooltip Orvendal Host \u2014 viewer connected",
                                                     "tray-image", "tray-tooltip Orvendal Host \u2014 viewer connected",
                                                     "tray-image", "tray-tooltip Orvendal Host", "tray-image",
                                                     "tray-tooltip Orvendal Host"}));
    // The default pixel 100,200,50 after one tint. Had the second Paired tinted the image already
    // shown, its pixel would be 6,255,12 and the comparison would fail.
    Image green{1, 1, {25, 255, 25, 255}};
    EXPECT_EQ(f.shell.tray_images, (std::vector<Image>{green, green, f.icon, f.icon}));
    ASSERT_EQ(f.shell.events.size(), 4u);
    EXPECT_EQ(f.shell.events[0].first, "session-event");
    EXPECT_EQ(capture.count("DIAG emit session-event"), 4u);
    // The record tells whether a code and a password are set, not their values: this event carried
    // "1" and "p".
    EXPECT_EQ(capture.lines()[0].fields, " status=Paired has_code=true has_password=true");
    for (const auto& line : capture.lines()) EXPECT_EQ(line.fields.find("=p "), std::string::npos);
}

TEST(SessionEventTest, WithoutAnIconTheEventStillReachesThePage) {
    FakeShell shell;  // no default icon, so no tray either
    EXPECT_FALSE(tray::install(shell));
    // Paired would change both image and tooltip if there were a tray; here the page event is all
    // that remains.
    emit(shell, event(SessionStatus::Paired));
    EXPECT_TRUE(shell.ops.empty());
    ASSERT_EQ(shell.events.size(), 1u);
}

TEST(SessionEventTest, EmitFromAnotherThreadHandsTheIconChangesOver) {
    TrayFixture f;
    // The join comes before the checks, so both tray changes, image and tooltip, must have been
    // handed over by then.
    std::thread([&] { emit(f.shell, event(SessionStatus::Paired)); }).join();
    EXPECT_EQ(f.shell.ops.size(), 2u);
    EXPECT_EQ(f.shell.events.size(), 1u);
}

TEST(SessionEventTest, TheLatestIsTheLastEventThePagesGotWhateverTheThreads) {
    FakeShell shell;
    LatestSessionEvent latest;
    // Before any event is emitted the latest already reads as idle, so a page that asks early gets
    // a full answer.
    EXPECT_EQ(latest.json(), R"({"status":"idle","code":null,"message":null,"relay":null})");
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&, t] {
            // Codes are t * 1000 + i, so thread 2 sends 2000 to 2199 and no two events are alike.
            // The last event therefore points to exactly one emit.
            for (int i = 0; i < 200; ++i)
                emit(shell, latest, event(SessionStatus::Waiting, [&](auto& e) { e.code = std::to_string(t * 1000 + i); }));
        });
    for (auto& p : producers) p.join();
    auto events = shell.events_now();
    ASSERT_EQ(events.size(), 800u);
    // Holds only if storing the latest and sending it happen as one step. Otherwise one thread
    // could store, a second store and send, and the first send last, leaving the two apart.
    EXPECT_EQ(latest.json(), events.back().second);
}

TEST(TrayTest, MenuAndClicksDriveTheWindow) {
    TrayFixture f;
    ASSERT_TRUE(f.shell.tray);
    const auto& config = *f.shell.tray;
    EXPECT_EQ(config.id, "orvendal-host-tray");
    EXPECT_EQ(config.tooltip, "Orvendal Host");
    ASSERT_EQ(config.menu.size(), 3u);
    EXPECT_EQ(config.menu[0].id, "show");
    EXPECT_EQ(config.menu[1].text, "Hide");
    EXPECT_EQ(config.menu[2].text, "Quit Orvendal Host");

    // The steps share one shell and run in order, so each starts from the window state the last
    // one left: the first release of button 1 hides the window, the next shows it. Presses and
    // button 3 do nothing. With fail_visibility set, a click shows the window although it is
    // already shown, because its state can't be read.
    struct Step {
        std::function<void()> act;
        std::vector<std::string> ops;
    } steps[] = {
        {[&] { config.on_click({1, TrayClick::Phase::press}); }, {}},
        {[&] { config.on_click({3, TrayClick::Phase::release}); }, {}},
        {[&] { config.on_click({1, TrayClick::Phase::release}); }, {"hide main"}},
        {[&] { config.on_click({1, TrayClick::Phase::release}); }, {"show main", "focus main", "unminimize main"}},
        {[&] { config.on_menu("hide"); }, {"hide main"}},
        {[&] { config.on_menu("show"); }, {"show main", "focus main", "unminimize main"}},
        {[&] { config.on_menu("other"); }, {}},
        {[&] { f.shell.fail_visibility = true; config.on_click({1, TrayClick::Phase::release}); },
         {"show main", "focus main", "unminimize main"}},
        {[&] { EXPECT_FALSE(on_close_requested(f.shell, "main")); }, {"hide main"}},
        {[&] { on_run_event(f.shell, platform::shell::RunEvent::reopen, true); }, {}},
        {[&] { on_run_event(f.shell, platform::shell::RunEvent::reopen, false); },
         {"show main", "focus main", "unminimize main"}},
        // A later launch brings the window forward even when it is shown.
        {[&] { on_later_launch(f.shell, {.show_window = true}); }, {"show main", "focus main", "unminimize main"}},
        {[&] { on_later_launch(f.shell, {.show_window = false}); }, {}},
        {[&] { config.on_menu("quit"); }, {"exit 0"}},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        // Cleared for each step so that only its own operations are compared; the window state is
        // kept.
        f.shell.ops.clear();
        steps[i].act();
        EXPECT_EQ(f.shell.ops, steps[i].ops);
    }
    f.shell.window = false;
    EXPECT_TRUE(on_close_requested(f.shell, "other")) << "without main the close goes ahead";
}

TEST(SetupTest, RegistersStateSendsIdleAndHidesWithTray) {
    testing::TestApp t;
    // Gives setup a state file it can't parse. It must start with fresh state and leave these
    // bytes in place.
    testing::write_text(t.state_file(), "not json");
    FakeShell shell;
    shell.icon = Image{1, 1, {1, 2, 3, 4}};
    Host host;
    host.app = t.app;
    ov::log::Capture capture;
    setup(shell, host, /*tray=*/true);
    // Waits for the work setup handed to the shell's tasks, so that the window state and events
    // read below are final.
    shell.join_tasks();
    ASSERT_TRUE(host.data);
    ASSERT_TRUE(host.session);
    EXPECT_FALSE(host.session->service_connected.load());
    EXPECT_FALSE(host.data->auth_token());
    EXPECT_EQ(testing::read_text(t.state_file()), "not json") << "setup does not rewrite the state file";
    EXPECT_EQ(capture.count("--tray launch; main window hidden to system tray"), 1u);
    EXPECT_EQ(capture.count("couldn't load persisted state; starting fresh"), 1u);
    EXPECT_FALSE(shell.visible);
    ASSERT_FALSE(shell.events.empty());
    EXPECT_EQ(shell.events[0], (std::pair<std::string, std::string>{
                                   "session-event", R"({"status":"idle","code":null,"message":null,"relay":null})"}));
}

TEST(SetupTest, WithoutIconItRunsWithoutTrayAndShowsTheWindow) {
    testing::TestApp t;
    FakeShell shell;
    Host host;
    host.app = t.app;
    ov::log::Capture capture;
    // A missing icon makes the tray install fail, which is logged and does not stop setup. Without
    // the tray flag the window is shown, and start-up still sends one event.
    setup(shell, host, false);
    shell.join_tasks();
    EXPECT_EQ(capture.count("tray install failed; running without tray"), 1u);
    EXPECT_TRUE(shell.visible);
    EXPECT_FALSE(shell.tray);
    EXPECT_EQ(shell.events.size(), 1u);
}

}  // namespace
}  // namespace ov::host_lib
