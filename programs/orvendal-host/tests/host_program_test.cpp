// The real program on a private desktop: its window, page, bridge, events and
// menu-bar icon, driven from outside as a user would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include "desktop.h"
#include "ov/conductor_client/testing/fake_conductor.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/program_paths.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"
#include "program_account.h"
#include "program_run.h"

namespace ov::host_app::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using conductor_client::testing::FakeConductor;
using conductor_client::testing::Reply;

const std::string kHostProgram = ov::testing::beside_this_program(OV_HOST_PROGRAM);
const std::string kTestPageProgram = ov::testing::beside_this_program(OV_HOST_TEST_PAGE_PROGRAM);

// The window "main" by its class, the application identifier; the menu-bar
// icon's window has the same title but a class of its own.
constexpr const char* kMainWindow = "com\\.orvendal\\.host";
// The menu-bar icon's window, named after the tray's id.
constexpr const char* kTrayWindow = "orvendal-host-tray";

fs::path artefacts() { return ov::testing::beside_this_program(OV_TEST_ARTEFACTS); }

// Opens the icon's menu with the secondary button and picks the item at
// `index` (0 "Show", 1 "Hide", 2 "Quit Orvendal Host") by keyboard.
void choose_menu_item(const Desktop& desktop, const Rect& icon, int index) {
    int shown = desktop.visible_windows(kMainWindow);
    desktop.click(icon.x + icon.width / 2, icon.y + icon.height / 2, 3);
    // The menu is a window of the application's class too.
    EXPECT_TRUE(eventually([&] { return desktop.visible_windows(kMainWindow) > shown; }, 10s)) << "the menu opens";
    // Keys typed before the menu holds the keyboard go nowhere.
    EXPECT_TRUE(eventually([&] { return desktop.keyboard_grabbed(); }, 10s)) << "the menu takes the keyboard";
    std::vector<std::string> keys(index + 1, "Down");
    keys.push_back("Return");
    desktop.keys(keys);
}

void primary_click(const Desktop& desktop, const Rect& icon) {
    desktop.click(icon.x + icon.width / 2, icon.y + icon.height / 2, 1);
}

// The conductor's answer to the deployment file's install token.
void answer_install_exchange(FakeConductor& conductor) {
    conductor.set("POST", "/api/v1/install/exchange",
                  Reply::with_status(200,
                                     R"({"device":{"id":"1e2d3c4b-5a69-4788-9aab-bccddeeff001","display_name":"Desk 7",)"
                                     R"("public_id":"123-456-789","public_id_raw":"123456789"},)"
                                     R"("deployment":{"id":"9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a","name":"Fleet"},)"
                                     R"("organization":{"id":"7d3f1c2a-0000-4000-8000-000000000001","name":"Acme"},)"
                                     R"("credential":"dev-secret"})"));
}

// A relay for the in-app host, and a conductor that enrols the machine from
// its deployment file, gives it tickets to that relay and takes its beats.
ov::Result<std::unique_ptr<ov::testing::TestRelay>> start_enrolled_in_app_road(FakeConductor& conductor) {
    ov::testing::TestRelay::Options relay_options;
    relay_options.viewer_info = std::nullopt;  // the in-app host takes none
    auto relay = ov::testing::TestRelay::start(relay_options);
    if (!relay) return relay;
    answer_install_exchange(conductor);
    conductor.set("POST", "/api/v1/devices/self/relay-connect",
                  Reply::with_status(200, R"({"relay_addr":")" + (*relay)->address() +
                                              R"(","ticket":"tk","expires_at":"2030-01-01T00:00:00Z",)"
                                              R"("relay":{"display_name":"Test","region":"lo","tls_fingerprint":")" +
                                              (*relay)->fingerprint_hex() + R"("}})"));
    conductor.set("POST", "/api/v1/devices/self/heartbeat", Reply::with_status(200, "{}"));
    return relay;
}

// What the page shows, read back from the page itself (select all, copy)
// until it holds `text`; `copied` is the last text read.
bool page_text_holds(const Desktop& desktop, const std::string& text, std::optional<std::string>& copied) {
    return eventually(
        [&] {
            copied = copied_page_text(desktop);
            return copied && copied->find(text) != std::string::npos;
        },
        60s);
}

// The lines of standard error in which GLib, GDK or GTK report a critical
// or a warning (the web processes write there too).
std::vector<std::string> toolkit_complaints(const std::string& err) {
    static const std::regex complaint(R"(\b(Gtk|Gdk|GLib(-[A-Za-z]+)?)-(CRITICAL|WARNING) \*\*)");
    std::vector<std::string> found;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, complaint)) found.push_back(line);
    return found;
}

// A run whose program the end's signal ends (which gives no exit status)
// is ended by its id alone: every other process lives on. Tried where a
// wrong end can do no harm, in a process namespace of its own, whose first
// process holds the run beside a bystander.
TEST(ProgramRunTest, EndingARunThatTheSignalEndsLeavesEveryOtherProcessAlone) {
    const ov::testing::TempDir dir;
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(77);
        const pid_t first = fork();
        if (first < 0) _exit(78);
        if (first == 0) {
            char program[] = "/bin/sleep";
            char seconds[] = "60";
            char* argv[] = {program, seconds, nullptr};
            pid_t bystander = -1;
            if (posix_spawn(&bystander, program, nullptr, nullptr, argv, environ) != 0) _exit(78);
            { ProgramRun run({program, seconds}, {}, dir.path() / "run"); }
            const bool alive = waitpid(bystander, nullptr, WNOHANG) == 0;
            kill(bystander, SIGKILL);
            waitpid(bystander, nullptr, 0);
            _exit(alive ? 0 : 1);
        }
        int status = 0;
        waitpid(first, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 79);
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no process namespace of its own to be had here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the end of the run reached the bystander; 78, 79: the try did not run";
}

TEST(HostProgramTest, CommandLineOutcomes) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* stdout_has;
    } cases[] = {
        {{"--version"}, 0, "orvendal-host 0.6.2"},
        {{"-V"}, 0, "orvendal-host 0.6.2"},
        {{"-h"}, 0, "Orvendal host (GUI)"},
        {{"--help"}, 0, "Example: `orvendal-host --conductor https://"},
        {{"--conductor"}, 2, ""},
        {{"--conductor", "a", "--conductor", "b"}, 2, ""},
        {{"-c", "x"}, 2, ""},
        {{"extra"}, 2, ""},
        {{"--nope"}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        Account account;
        std::vector<std::string> argv{kHostProgram};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        EXPECT_EQ(ov::testing::run_and_wait(argv, {"HOME=" + account.home.string(), "XDG_STATE_HOME=" + account.state.string()}, &out), c.status);
        EXPECT_NE(out.find(c.stdout_has), std::string::npos) << out;
        if (c.status == 2) {
            EXPECT_FALSE(fs::exists(account.state / "orvendal")) << "ended before logging was set up";
        }
    }
    Account account;
    std::string out;
    EXPECT_EQ(ov::testing::run_and_wait({kHostProgram, "-h"}, {"HOME=" + account.home.string()}, &out), 0);
    EXPECT_EQ(out.find("Example:"), std::string::npos) << "the example is in the long help only";
}

// Without a display the program stops after logging is set up (101), which
// shows where its log goes.
TEST(HostProgramTest, LogFileFolderAndFilter) {
    Account account;
    fs::path local = account.dir.path() / "local";
    fs::path not_a_folder = account.dir.path() / "plain-file";
    write_file(not_a_folder, "x");
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::optional<fs::path> log;
    } cases[] = {
        {"LOCALAPPDATA", {"LOCALAPPDATA=" + local.string(), "XDG_STATE_HOME=" + account.state.string()},
         local / "Orvendal" / "orvendal-host.log"},
        {"XDG_STATE_HOME", {"XDG_STATE_HOME=" + account.state.string()},
         account.state / "orvendal" / "orvendal-host.log"},
        {"relative XDG_STATE_HOME", {"XDG_STATE_HOME=relative"},
         account.home / ".local" / "state" / "orvendal" / "orvendal-host.log"},
        {"home", {}, account.home / ".local" / "state" / "orvendal" / "orvendal-host.log"},
        {"invalid filter", {"OV_LOG=orvendal_host_lib=loud"},
         account.home / ".local" / "state" / "orvendal" / "orvendal-host.log"},
        {"folder not writable", {"LOCALAPPDATA=" + not_a_folder.string()}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env{"HOME=" + account.home.string(), "PATH=/usr/bin:/bin",
                                     "XDG_RUNTIME_DIR=" + account.runtime.string()};
        env.insert(env.end(), c.env.begin(), c.env.end());
        std::string out;
        EXPECT_EQ(ov::testing::run_and_wait({kHostProgram}, env, &out), 101);
        EXPECT_NE(out.find("error orvendal_host_lib: failed to build the application"), std::string::npos) << out;
        EXPECT_EQ(out.find("\x1b["), std::string::npos) << "no colour codes";
        const bool bad_filter = std::string_view(c.name) == "invalid filter";
        const auto warning =
            out.find("orvendal_base::log: invalid log filter; logging at info ignored=\"orvendal_host_lib=loud\"");
        EXPECT_EQ(warning != std::string::npos, bad_filter) << out;
        if (c.log) {
            std::string file = read_file(*c.log);
            EXPECT_NE(file.find("failed to build the application"), std::string::npos) << *c.log;
        }
    }
    // The file grows with every run; earlier lines stay.
    std::string file = read_file(account.home / ".local" / "state" / "orvendal" / "orvendal-host.log");
    std::size_t runs = 0;
    for (std::size_t p = 0; (p = file.find("failed to build the application", p)) != std::string::npos; ++p) ++runs;
    EXPECT_EQ(runs, 3u);
}

TEST(HostProgramTest, TestPageDrivesTheBridgeAndTheIconDrivesTheWindow) {
    Desktop desktop;
    Account account;
    FakeConductor conductor;
    answer_install_exchange(conductor);
    // The conductor named here serves every later call, the session start's too.
    write_file(account.config / "orvendal.config.json",
               R"({"install_token":"tok-1","conductor_url":")" + conductor.url() + R"("})");

    auto started = std::chrono::steady_clock::now();
    ProgramRun app({kTestPageProgram, "--conductor", conductor.url()}, account.env(desktop.display()),
                   account.dir.path() / "run");
    ASSERT_TRUE(app.wait_for_output("DIAG-page: drawn", 60s)) << app.out() << app.err();
    auto drawn_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(app.wait_for_output("DIAG-page: page script done", 60s)) << app.out();
    ASSERT_TRUE(app.wait_for_output("result device_state_after_bootstrap", 30s)) << app.out();
    ASSERT_TRUE(app.wait_for_output("frame said", 30s)) << app.out();
    std::string log = app.out();

    auto has = [&](const std::string& text) { return log.find(text) != std::string::npos; };
    EXPECT_TRUE(has(R"(DIAG-page: event session-event {"status":"idle","code":null,"message":null,"relay":null})"));
    EXPECT_TRUE(has(R"(result check_permissions ok {"screen_recording":true,"accessibility":true})"));
    // The deployment file's conductor stands in once the bootstrap has read it.
    EXPECT_TRUE(has(R"(result auth_state ok {"logged_in":false,"email":null,"conductor_url":"https://conductor.orvendal.com","has_machine_credential":)") ||
                has(R"(result auth_state ok {"logged_in":false,"email":null,"conductor_url":")" + conductor.url() + R"(","has_machine_credential":)"));
    EXPECT_TRUE(has(R"(result device_state ok {"provisioned":)"));
    EXPECT_TRUE(has("result argument_error err string invalid args `msg` for command `diag_log`: "));
    EXPECT_TRUE(has("result unknown_command err string command no_such_command not found"));
    EXPECT_TRUE(has("result start_session err string invalid args `args` for command `start_session`: "));
    EXPECT_TRUE(has("route /v2/setup 200 text/html; charset=utf-8 true"));
    // The deployment file's token went to the --conductor address and bound the machine.
    EXPECT_TRUE(has("DIAG-page: event host-mode-changed \"configured\""));
    EXPECT_TRUE(has(R"(result device_state_after_bootstrap ok {"provisioned":true,"configured":true,"device_id":"1e2d3c4b-5a69-4788-9aab-bccddeeff001","public_id_raw":"123456789","public_id":"123 456 789")"));
    ASSERT_FALSE(conductor.requests().empty());
    EXPECT_EQ(conductor.requests()[0].target, "/api/v1/install/exchange");
    // Only the top frame may call.
    EXPECT_TRUE(has("bridge call refused command=diag_log top_frame=false href=about:srcdoc"));
    EXPECT_TRUE(has("frame said frame-call-refused call refused: not from the application's page"));
    EXPECT_FALSE(has("written by the frame"));
    // The page cannot leave, and nothing was opened on its behalf.
    EXPECT_TRUE(has("DIAG-page: still on orvendal://app"));
    // The settings pane went to the desktop's opener, and nothing else did.
    EXPECT_TRUE(has("result settings_pane ok null"));
    EXPECT_TRUE(has("result unknown_pane err string unknown pane: Accessibility"));
    EXPECT_TRUE(has("result app_version ok \"0.6.2\""));
    EXPECT_TRUE(has("result open_url ok null"));
    EXPECT_TRUE(has("result open_file_url err string shell:open_url: refused to open an address of this kind"));
    EXPECT_TRUE(has("result shell_not_granted err string shell:window_set_size is not granted to the page"));
    EXPECT_EQ(read_file(account.opened),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture\n"
              "https://example.com/from-page\n");

    EXPECT_TRUE(desktop.window_visible(kMainWindow));
    EXPECT_TRUE(desktop.screenshot(artefacts() / "main-window-test-page.png"));
    std::this_thread::sleep_for(3s);
    long rss = app.rss_kib(false), rss_all = app.rss_kib(true);
    std::cout << "[ figures ] start to first page drawn: " << drawn_ms.count() << " ms; RSS at idle: " << rss
              << " KiB (with the web processes: " << rss_all << " KiB)\n";
    ::testing::Test::RecordProperty("first_page_drawn_ms", static_cast<int>(drawn_ms.count()));
    ::testing::Test::RecordProperty("idle_rss_kib", static_cast<int>(rss));

    // Links the user follows open outside, through the opener; others not.
    for (int x : {80, 240, 400}) desktop.click(x, 500, 1);
    EXPECT_TRUE(eventually([&] { return read_file(account.opened).find("mailto:") != std::string::npos; }, 10s));
    std::this_thread::sleep_for(1s);
    std::string opened = read_file(account.opened);
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t p = 0; (p = opened.find(text, p)) != std::string::npos; p += text.size()) ++n;
        return n;
    };
    EXPECT_EQ(count("https://example.com/terms\n"), 1u) << "opened once: " << opened;
    EXPECT_NE(opened.find("mailto:help@orvendal.com\n"), std::string::npos) << opened;
    EXPECT_EQ(opened.find("ftp:"), std::string::npos) << opened;
    EXPECT_TRUE(app.wait_for_output("link not opened", 5s));
    EXPECT_TRUE(app.wait_for_output("DIAG-page: page script done", 1s)) << "the page itself stayed";

    // The icon: embedded, with its tooltip.
    std::optional<Rect> icon;
    ASSERT_TRUE(eventually([&] { return tray_icon_area(app.out()).has_value(); }, 10s)) << app.out();
    icon = desktop.placed_tray_icon(kTrayWindow);
    ASSERT_TRUE(icon.has_value()) << "the tray host places the icon\n" << app.out();
    EXPECT_TRUE(has("menu-bar tooltip set text=\"Orvendal Host\""));
    desktop.move_pointer(icon->x + icon->width / 2, icon->y + icon->height / 2);
    std::this_thread::sleep_for(2500ms);
    desktop.screenshot(artefacts() / "menu-bar-tooltip.png");
    // The tooltip is a window of the application's class; let it go first.
    desktop.move_pointer(700, 700);
    EXPECT_TRUE(eventually([&] { return desktop.visible_windows(kMainWindow) == 1; }, 10s));

    // Closing only hides; the icon brings the window back and toggles it.
    ASSERT_TRUE(desktop.request_close(kMainWindow));
    EXPECT_TRUE(eventually([&] { return !desktop.window_visible(kMainWindow); }, 10s));
    EXPECT_TRUE(app.running());
    primary_click(desktop, *icon);
    EXPECT_TRUE(eventually([&] { return desktop.window_visible(kMainWindow); }, 10s)) << "a click shows the hidden window";
    primary_click(desktop, *icon);
    EXPECT_TRUE(eventually([&] { return !desktop.window_visible(kMainWindow); }, 10s)) << "a click hides the shown window";
    choose_menu_item(desktop, *icon, 0);
    EXPECT_TRUE(eventually([&] { return desktop.window_visible(kMainWindow); }, 10s)) << "Show";
    choose_menu_item(desktop, *icon, 1);
    EXPECT_TRUE(eventually([&] { return !desktop.window_visible(kMainWindow); }, 10s)) << "Hide";
    EXPECT_NE(read_file(account.state / "orvendal" / "orvendal-host.log").find("DIAG-page: drawn"), std::string::npos)
        << "the log file is written while the program runs";
    // The page's own close request only hides the window as well: Show
    // brings it back, with its page.
    choose_menu_item(desktop, *icon, 0);
    ASSERT_TRUE(eventually([&] { return desktop.window_visible(kMainWindow); }, 10s)) << "Show";
    desktop.click(360, 20, 1);
    ASSERT_TRUE(app.wait_for_output("result window_close ok null", 15s)) << app.out();
    EXPECT_TRUE(eventually([&] { return !desktop.window_visible(kMainWindow); }, 10s)) << "closed by the page";
    EXPECT_TRUE(app.running());
    choose_menu_item(desktop, *icon, 0);
    ASSERT_TRUE(eventually([&] { return desktop.window_visible(kMainWindow); }, 10s)) << "Show after the page closed it";

    // The page's question comes in a dialog named after the application.
    const auto before_dialog = desktop.windows(kMainWindow);
    desktop.click(440, 20, 1);
    std::vector<Desktop::ShownWindow> shown;
    ASSERT_TRUE(eventually([&] { return (shown = desktop.windows(kMainWindow)).size() > before_dialog.size(); }, 15s))
        << "the page's question is shown";
    std::optional<Desktop::ShownWindow> dialog;
    for (const auto& w : shown) {
        bool known = false;
        for (const auto& b : before_dialog) known = known || b.id == w.id;
        if (!known) dialog = w;
    }
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->title, "Orvendal Host");
    desktop.screenshot(artefacts() / "page-question.png");
    ASSERT_TRUE(desktop.keys_to(dialog->id, {"Return"}));
    EXPECT_TRUE(app.wait_for_output("DIAG-page: confirm answered ", 15s)) << "the answer reaches the page";

    choose_menu_item(desktop, *icon, 2);
    auto status = app.wait_exit(60s);
    ASSERT_TRUE(status) << "Quit ends the program\n" << app.out();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(app.out().find("no window to deliver the event to"), std::string::npos);
    std::string file_log = read_file(account.state / "orvendal" / "orvendal-host.log");
    EXPECT_NE(file_log.find("DIAG-page: page script done"), std::string::npos);
    EXPECT_EQ(file_log.find("\x1b["), std::string::npos) << "no colour codes";
}

// A machine enrolled from its deployment file, with no daemon: the session
// runs in the application under the device's own ID, and what a page that
// opens meanwhile is told is that session's status and password.
TEST(HostProgramTest, WithoutADaemonTheSessionRunsInTheApplicationAndAViewerPairs) {
    Desktop desktop;
    Account account;
    FakeConductor conductor;
    auto relay = start_enrolled_in_app_road(conductor);
    ASSERT_TRUE(relay) << relay.error().to_string();
    conductor.set("POST", "/api/v1/devices/self/stop-sharing", Reply::with_status(204, ""));
    write_file(account.config / "orvendal.config.json",
               R"({"install_token":"tok-1","conductor_url":")" + conductor.url() + R"("})");

    ProgramRun app({kTestPageProgram}, account.env(desktop.display()), account.dir.path() / "run");
    auto reg = (*relay)->wait_for_registration(90s);
    ASSERT_TRUE(reg) << reg.error().to_string() << app.out();
    EXPECT_EQ(reg->password, "abcd2345");
    ASSERT_TRUE(reg->assigned_code);
    EXPECT_EQ(reg->assigned_code->display(), "123-456-789") << "the device's public ID";
    // Told before the viewer comes: the live session's status, code and password.
    ASSERT_TRUE(app.wait_for_output("result current_session_waiting ok", 30s)) << app.out();
    EXPECT_NE(app.out().find(R"(result current_session_waiting ok {"session":{"status":"waiting","code":"123-456-789",)"
                             R"("password":"abcd2345","message":null,"relay":null},"service_connected":false})"),
              std::string::npos)
        << app.out();
    ov::testing::TestViewer viewer;
    auto joined = viewer.join({.relay_addr = (*relay)->address(), .fingerprint_hex = (*relay)->fingerprint_hex(),
                               .code = "123-456-789", .password = "abcd2345", .direct = false, .local_addrs = {}},
                              20s);
    ASSERT_TRUE(joined) << joined.error().to_string() << app.out();
    auto frame = viewer.wait_for_frame([](const ov::testing::Picture&) { return true; }, 30s);
    EXPECT_TRUE(frame) << frame.error().to_string();
    // The daemon link's next attempt (no daemon) leaves the in-process session as it is.
    ASSERT_TRUE(app.wait_for_output("result current_session_after_link_attempt ok", 60s)) << app.out();
    ASSERT_TRUE(app.wait_for_output("result end_session ok null", 60s)) << app.out();
    ASSERT_TRUE(app.wait_for_output(R"(event session-event {"status":"idle")", 10s)) << app.out();
    viewer.close();

    std::string log = app.out();
    auto has = [&](const std::string& text) { return log.find(text) != std::string::npos; };
    EXPECT_TRUE(has(R"(result current_session_at_start ok {"session":{"status":"idle","code":null,"message":null,"relay":null},"service_connected":false})"));
    EXPECT_TRUE(has("result start_ticket ok null"));
    const std::string paired_now = R"({"session":{"status":"paired","code":"123-456-789","password":"abcd2345","message":null,"relay":null},"service_connected":false})";
    EXPECT_TRUE(has("result current_session_paired ok " + paired_now));
    EXPECT_TRUE(has("result current_session_after_link_attempt ok " + paired_now));
    EXPECT_TRUE(has(R"(event service-status {"connected":false,"connected_to_relay":false,"paired_with_viewer":false,"active_user_session":null})"));
    EXPECT_TRUE(has("in-process session started"));
    EXPECT_FALSE(has("session delegated to host daemon"));
    EXPECT_TRUE(has(R"(event session-event {"status":"waiting","code":"123-456-789","password":"abcd2345")"));
    EXPECT_TRUE(has(R"(event session-event {"status":"paired","code":"123-456-789")"));
    const auto aborted_at = log.find("in-process session aborted");
    ASSERT_NE(aborted_at, std::string::npos);
    EXPECT_EQ(log.find("in-process session failed", aborted_at), std::string::npos) << "the aborted runner went on";
    EXPECT_TRUE(conductor.wait_for_requests(3, 10s));
    bool stopped = false;
    for (const auto& r : conductor.requests()) stopped = stopped || r.target == "/api/v1/devices/self/stop-sharing";
    EXPECT_TRUE(stopped) << "the enrolled Mac tells the conductor it stopped sharing";
    // The session's encoder wrote its settings and summary into the log only.
    EXPECT_EQ(app.err().find("libx264"), std::string::npos) << app.err();
}

// The real page: a machine enrolled from its deployment file, with no daemon,
// shows the configured page, and the ID and password it shows (and hands to
// the conductor for the support contact) are served by a session in the
// application.
TEST(HostProgramTest, WithoutADaemonTheConfiguredPageShowsACodeAndPasswordASessionServes) {
    Desktop desktop;
    Account account;
    FakeConductor conductor;
    auto relay = start_enrolled_in_app_road(conductor);
    ASSERT_TRUE(relay) << relay.error().to_string();
    const std::string push_path =
        "/api/v1/orgs/7d3f1c2a-0000-4000-8000-000000000001/devices/1e2d3c4b-5a69-4788-9aab-bccddeeff001/ad-hoc-password";
    conductor.set("POST", push_path, Reply::with_status(204, ""));
    write_file(account.config / "orvendal.config.json",
               R"({"install_token":"tok-1","conductor_url":")" + conductor.url() + R"("})");

    ProgramRun app({kHostProgram}, account.env(desktop.display()), account.dir.path() / "run");
    auto reg = (*relay)->wait_for_registration(120s);
    ASSERT_TRUE(reg) << reg.error().to_string() << app.out();
    ASSERT_TRUE(reg->assigned_code);
    EXPECT_EQ(reg->assigned_code->display(), "123-456-789") << "the device's public ID, which the page shows";
    auto pushed = [&] {
        std::optional<std::string> last;
        for (const auto& r : conductor.requests())
            if (r.target == push_path) last = r.body;
        return last;
    };
    ASSERT_TRUE(eventually([&] { return pushed().has_value(); }, 30s)) << app.out();
    EXPECT_EQ(*pushed(), R"({"password":")" + reg->password.value_or("") + R"("})") << "the conductor has the password the session takes";
    EXPECT_NE(app.out().find("DIAG-page: /v2/configured"), std::string::npos) << app.out();

    ov::testing::TestViewer viewer;
    auto joined = viewer.join({.relay_addr = (*relay)->address(), .fingerprint_hex = (*relay)->fingerprint_hex(),
                               .code = "123-456-789", .password = reg->password, .direct = false, .local_addrs = {}},
                              30s);
    ASSERT_TRUE(joined) << joined.error().to_string() << app.out();
    viewer.close();
}

TEST(HostProgramTest, TheDeploymentFileInTheMovedSystemFolderEnrolsTheMachine) {
    Desktop desktop;
    Account account;
    FakeConductor conductor;
    answer_install_exchange(conductor);
    const fs::path system_file = account.dir.path() / "system" / "orvendal.config.json";
    write_file(system_file, R"({"install_token":"tok-system","conductor_url":")" + conductor.url() + R"("})");

    ProgramRun app({kHostProgram}, account.env(desktop.display()), account.dir.path() / "run");
    ASSERT_TRUE(app.wait_for_output("sidecar bootstrap completed", 60s)) << app.out() << app.err();
    const std::string log = app.out();
    EXPECT_TRUE(log.find("sidecar config loaded path=" + system_file.string()) != std::string::npos ||
                log.find("sidecar config loaded path=\"" + system_file.string() + "\"") != std::string::npos)
        << log;
    ASSERT_TRUE(conductor.wait_for_requests(1, 10s));
    EXPECT_EQ(conductor.requests()[0].target, "/api/v1/install/exchange");
    EXPECT_NE(conductor.requests()[0].body.find("tok-system"), std::string::npos);
}

// The application with its own page: a deployment file binds the machine,
// the page goes to its configured view and its card shows the device's ID
// and a password, with the texts of the user's language. What the page
// shows is read back from the page itself (select all, copy): a chunk or a
// policy that does not load leaves no card to copy.
TEST(HostProgramTest, TheRealPageShowsTheCodeCardInEnglishAndCzech) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::vector<std::string> id_label;  // as copied, either case
    } cases[] = {
        {"English", {"LANG=en_US.UTF-8", "LANGUAGE=en"}, {"Your ID", "YOUR ID"}},
        {"Czech", {"LANG=cs_CZ.UTF-8", "LANGUAGE=cs"}, {"Vaše ID", "VAŠE ID"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        Account account;
        FakeConductor conductor;
        answer_install_exchange(conductor);
        write_file(account.config / "orvendal.config.json",
                   R"({"install_token":"tok-1","conductor_url":")" + conductor.url() + R"("})");
        auto env = account.env(desktop.display());
        env.insert(env.end(), c.env.begin(), c.env.end());

        ProgramRun app({kHostProgram}, env, account.dir.path() / "run");
        ASSERT_TRUE(app.wait_for_output("DIAG-page: /v2/configured mount", 120s)) << app.out() << app.err();

        std::optional<std::string> copied;
        ASSERT_TRUE(page_text_holds(desktop, "123 456 789", copied))
            << (copied ? *copied : "nothing on the clipboard") << app.out();
        bool labelled = false;
        for (const auto& label : c.id_label) labelled = labelled || copied->find(label) != std::string::npos;
        EXPECT_TRUE(labelled) << *copied;
        EXPECT_NE(copied->find("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"), std::string::npos)
            << "a password, masked: " << *copied;
        desktop.screenshot(artefacts() / (std::string("configured-page-") + c.name + ".png"));

        ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
        auto status = app.wait_exit(60s);
        ASSERT_TRUE(status) << "the program ends on SIGTERM" << app.out();
        EXPECT_EQ(*status, 0);
    }
}

// The program quits while a command still waits on a slow conductor: the
// command is waited for, nothing outlives what it uses, and the exit is clean.
TEST(HostProgramTest, QuitWhileACommandWaitsOnTheConductorEndsCleanly) {
    Desktop desktop;
    Account account;
    FakeConductor conductor;
    answer_install_exchange(conductor);
    // The enrolled machine's page starts its session at once; the conductor
    // holds the relay ticket back.
    conductor.set("POST", "/api/v1/devices/self/relay-connect",
                  Reply::with_status(200, R"({"relay_addr":"127.0.0.1:9","ticket":"tk",)"
                                          R"("expires_at":"2030-01-01T00:00:00Z",)"
                                          R"("relay":{"display_name":"Test","region":"lo"}})")
                      .after(5s));
    write_file(account.config / "orvendal.config.json",
               R"({"install_token":"tok-1","conductor_url":")" + conductor.url() + R"("})");

    ProgramRun app({kTestPageProgram}, account.env(desktop.display()), account.dir.path() / "run");
    ASSERT_TRUE(app.wait_for_output("DIAG start_session called from page args=\"Ticket", 90s)) << app.out();
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& r : conductor.requests())
                if (r.target == "/api/v1/devices/self/relay-connect") return true;
            return false;
        },
        30s));
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    auto status = app.wait_exit(60s);
    ASSERT_TRUE(status) << "the program ends on SIGTERM" << app.out();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(app.err().find("AddressSanitizer"), std::string::npos) << app.err();
}

// Before the page draws, the window already has the page's dark colour.
TEST(HostProgramTest, TheWindowIsDarkBeforeThePageDraws) {
    Desktop desktop;
    Account account;
    ProgramRun app({kHostProgram}, account.env(desktop.display()), account.dir.path() / "run");
    ASSERT_TRUE(eventually([&] { return desktop.window_visible(kMainWindow); }, 60s)) << app.out() << app.err();
    auto early = desktop.pixel(240, 260);
    desktop.screenshot(artefacts() / "main-window-first-frame.png");
    ASSERT_TRUE(early);
    auto dark = [](unsigned rgb) { return ((rgb >> 16) & 0xff) < 0x40 && ((rgb >> 8) & 0xff) < 0x40 && (rgb & 0xff) < 0x40; };
    EXPECT_TRUE(dark(*early)) << std::hex << *early;
    ASSERT_TRUE(app.wait_for_output("page loaded", 60s)) << app.out();
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    auto status = app.wait_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

TEST(HostProgramTest, TrayLaunchStartsHiddenAndTheIconShowsThePage) {
    Desktop desktop;
    Account account;
    ProgramRun app({kHostProgram, "--tray"}, account.env(desktop.display()), account.dir.path() / "run");
    ASSERT_TRUE(app.wait_for_output("--tray launch; main window hidden to system tray", 60s)) << app.out() << app.err();
    ASSERT_TRUE(app.wait_for_output("page loaded", 60s)) << app.out();
    EXPECT_FALSE(desktop.window_visible(kMainWindow));
    std::optional<Rect> icon;
    ASSERT_TRUE(eventually([&] { return tray_icon_area(app.out()).has_value(); }, 10s)) << app.out();
    icon = desktop.placed_tray_icon(kTrayWindow);
    ASSERT_TRUE(icon.has_value()) << "the tray host places the icon\n" << app.out();
    primary_click(desktop, *icon);
    ASSERT_TRUE(eventually([&] { return desktop.window_visible(kMainWindow); }, 10s)) << app.out();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(desktop.screenshot(artefacts() / "main-window.png"));
    choose_menu_item(desktop, *icon, 2);
    auto status = app.wait_exit(60s);
    ASSERT_TRUE(status) << "Quit ends the program\n" << app.out();
    EXPECT_EQ(*status, 0);
}

// A start beside a tray host, with the window shown or hidden: the icon
// embeds, the page loads, and the toolkit has nothing to complain of, up
// to the end on SIGTERM.
TEST(HostProgramTest, AStartBesideATrayHostLeavesTheToolkitQuiet) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {{"window shown", {}}, {"tray launch", {"--tray"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        Account account;
        std::vector<std::string> argv{kHostProgram};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProgramRun app(argv, account.env(desktop.display()), account.dir.path() / "run");
        ASSERT_TRUE(app.wait_for_output("page loaded", 60s)) << app.out() << app.err();
        ASSERT_TRUE(eventually([&] { return tray_icon_area(app.out()).has_value(); }, 30s)) << app.out();
        ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
        auto status = app.wait_exit(60s);
        ASSERT_TRUE(status) << "the program ends on SIGTERM" << app.out();
        EXPECT_EQ(*status, 0);
        const auto complaints = toolkit_complaints(app.err());
        EXPECT_TRUE(complaints.empty()) << complaints.size() << " complaint(s), the first: " << complaints.front();
    }
}

// A second launch while the application runs, as a user clicks it again:
// no second window, icon or session (a second session would show the
// device's ID that the first one holds); the running copy's window comes
// forward, and the launch ends with status 0. A --tray launch leaves the
// window as it is.
TEST(HostProgramTest, ALaterLaunchShowsTheRunningCopyInsteadOfStartingAnother) {
    Desktop desktop;
    Account account;
    FakeConductor conductor;
    // Enrolled by its deployment file; its session runs in the application.
    write_file(account.config / "orvendal.config.json",
               R"({"install_token":"tok-1","conductor_url":")" + conductor.url() + R"("})");
    auto relay = start_enrolled_in_app_road(conductor);
    ASSERT_TRUE(relay) << relay.error().to_string();
    const auto env = account.env(desktop.display());

    ProgramRun first({kHostProgram, "--tray"}, env, account.dir.path() / "first");
    ASSERT_TRUE(first.wait_for_output("--tray launch; main window hidden to system tray", 60s)) << first.out();
    auto reg = (*relay)->wait_for_registration(120s);
    ASSERT_TRUE(reg) << reg.error().to_string() << first.out();
    ASSERT_TRUE(eventually([&] { return tray_icon_area(first.out()).has_value(); }, 30s)) << first.out();
    ASSERT_FALSE(desktop.window_visible(kMainWindow));
    auto relay_connects = [&] {
        std::size_t n = 0;
        for (const auto& r : conductor.requests()) n += r.target == "/api/v1/devices/self/relay-connect";
        return n;
    };
    const std::size_t connects_before = relay_connects();

    struct Launch {
        std::vector<std::string> args;
        bool shown_after;
        const char* said;          // by the later launch
        const char* running_said;  // by the running copy
    } launches[] = {
        {{}, true, "already running; its window is shown", "launched again; main window shown"},
        {{"--tray"}, false, "already running; its window is left as it is (--tray)",
         "launched again with --tray; main window left as it is"},
        {{}, true, "already running; its window is shown", "launched again; main window shown"},
    };
    int n = 0;
    for (const auto& launch : launches) {
        SCOPED_TRACE(n);
        // The window hidden again (its close button hides it), so that each
        // launch shows what it does to a hidden window.
        if (desktop.window_visible(kMainWindow)) {
            ASSERT_TRUE(desktop.request_close(kMainWindow));
            ASSERT_TRUE(eventually([&] { return !desktop.window_visible(kMainWindow); }, 10s));
        }
        auto heard = [&] {
            const std::string log = first.out();
            std::size_t count = 0;
            for (auto at = log.find(launch.running_said); at != std::string::npos;
                 at = log.find(launch.running_said, at + 1))
                ++count;
            return count;
        };
        const std::size_t heard_before = heard();
        std::vector<std::string> argv{kHostProgram};
        argv.insert(argv.end(), launch.args.begin(), launch.args.end());
        ProgramRun later(argv, env, account.dir.path() / ("later-" + std::to_string(n++)));
        auto status = later.wait_exit(30s);
        ASSERT_TRUE(status) << "the later launch ends\n" << later.out() << later.err();
        EXPECT_EQ(*status, 0) << later.out() << later.err();
        EXPECT_NE(later.out().find(launch.said), std::string::npos) << later.out();
        EXPECT_EQ(later.out().find("conductor addresses"), std::string::npos) << "it set nothing up";
        ASSERT_TRUE(eventually([&] { return heard() > heard_before; }, 10s)) << first.out();
        if (launch.shown_after) {
            EXPECT_TRUE(eventually([&] { return desktop.window_visible(kMainWindow); }, 10s));
        } else {
            EXPECT_FALSE(desktop.window_visible(kMainWindow)) << "a --tray launch leaves the window hidden";
        }
        EXPECT_LE(desktop.visible_windows(kMainWindow), 1);
    }
    EXPECT_TRUE(first.running());
    EXPECT_EQ(desktop.visible_windows(kTrayWindow), 1) << "one menu-bar icon";
    EXPECT_EQ((*relay)->registrations().size(), 1u) << "one session";
    EXPECT_EQ(relay_connects(), connects_before) << "the later launches asked the conductor for nothing";
}

// A copy that was killed leaves its lock's files behind: the next launch is
// the one copy all the same, at once.
TEST(HostProgramTest, ACopyThatWasKilledDoesNotHoldTheNextLaunchBack) {
    Desktop desktop;
    Account account;
    const auto env = account.env(desktop.display());
    {
        ProgramRun killed({kHostProgram}, env, account.dir.path() / "killed");
        ASSERT_TRUE(killed.wait_for_output("page loaded", 60s)) << killed.out() << killed.err();
        ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
        (void)killed.wait_exit(30s);  // no status: ended by the signal
        ASSERT_FALSE(killed.running());
        ASSERT_TRUE(eventually([&] { return !desktop.window_visible(kMainWindow); }, 30s));
    }
    ASSERT_TRUE(fs::exists(account.runtime / "com.orvendal.host" / "instance.sock")) << "a socket left behind";
    ProgramRun next({kHostProgram}, env, account.dir.path() / "next");
    ASSERT_TRUE(next.wait_for_output("page loaded", 60s)) << next.out() << next.err();
    EXPECT_NE(next.out().find("single-instance lock taken"), std::string::npos) << next.out();
    EXPECT_TRUE(eventually([&] { return desktop.window_visible(kMainWindow); }, 30s));
    EXPECT_TRUE(next.running());
}
// A relay that fails every attempt: the test relay pinned with a fingerprint
// that is not its certificate's (it refuses at once), the test relay refusing
// every registration with a reason of several lines, or a UDP socket that
// takes the datagrams and never answers. It notes when each attempt came.
class FailingRelay {
public:
    enum class Kind { refuses, refuses_ticket, silent };

    // A relay's own words for a refusal can run to several lines.
    static constexpr const char* kTicketRefusal =
        "ticket rejected: its signature matches none of this relay's keys; the conductor that issued it may be "
        "rotating its keys, or its clock is far ahead of ours, so ask for a new ticket in a few minutes";

    explicit FailingRelay(Kind kind) : kind_(kind) {
        if (kind != Kind::silent) {
            relay_ = ov::testing::TestRelay::start().value();
            if (kind == Kind::refuses_ticket) relay_->answer_register_with_error(kTicketRefusal);
            return;
        }
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            throw std::runtime_error("no UDP socket for the silent relay");
        port_ = ntohs(at.sin_port);
        reader_ = std::jthread([this](std::stop_token stop) { read_until(stop); });
    }
    ~FailingRelay() {
        reader_ = {};
        if (fd_ >= 0) ::close(fd_);
    }

    std::string address() const { return relay_ ? relay_->address() : "127.0.0.1:" + std::to_string(port_); }
    // What the conductor tells the application to pin: no certificate's,
    // unless the relay is to be reached and refuse the ticket itself.
    std::string pin() const {
        return kind_ == Kind::refuses_ticket ? relay_->fingerprint_hex() : std::string(64, '0');
    }
    // What the application's log and its page say of the failure.
    std::string logged_cause() const {
        switch (kind_) {
            case Kind::refuses: return "relay cert fingerprint mismatch";
            case Kind::refuses_ticket: return std::string("relay error: ") + kTicketRefusal;
            case Kind::silent: break;
        }
        return "handshake timed out: no answer within 10 s";
    }
    std::string shown_reason() const {
        switch (kind_) {
            case Kind::refuses: return "The relay's certificate does not match the pinned fingerprint";
            case Kind::refuses_ticket:
                return std::string("The relay refused the connection: ") + kTicketRefusal;
            case Kind::silent: break;
        }
        return "The relay did not answer within 10 s";
    }
    std::vector<std::chrono::steady_clock::time_point> attempts() const {
        if (relay_) return relay_->connection_attempts();
        std::lock_guard lock(mu_);
        return attempts_;
    }

private:
    // Each attempt is a new endpoint, so a new source port; its handshake's
    // repeats come from the same one.
    void read_until(const std::stop_token& stop) {
        std::set<std::uint16_t> seen;
        while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            std::array<char, 2048> buf;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
            if (!seen.insert(ntohs(from.sin_port)).second) continue;
            std::lock_guard lock(mu_);
            attempts_.push_back(std::chrono::steady_clock::now());
        }
    }

    Kind kind_;
    std::unique_ptr<ov::testing::TestRelay> relay_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::vector<std::chrono::steady_clock::time_point> attempts_;
    std::jthread reader_;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::size_t requests_to(const FakeConductor& conductor, const std::string& target) {
    std::size_t n = 0;
    for (const auto& r : conductor.requests()) n += r.target == target;
    return n;
}

struct RelayFailureCase {
    const char* name;
    bool configured;  // the configured page's road (ticket mode), else the main page's anonymous one
    FailingRelay::Kind relay;
    // Long enough for the back-off to show, and for the processor time to
    // be taken well after the page's start-up: three attempts of a silent
    // relay take 10 s each plus the waits.
    std::chrono::seconds window;
};

void PrintTo(const RelayFailureCase& c, std::ostream* os) { *os << c.name; }

class RelayFailureTest : public ::testing::TestWithParam<RelayFailureCase> {};

// The page's start-up and its first drawings take a second or two of a
// core, spread over several seconds on a loaded machine, and may overlap the
// first attempts.
constexpr auto kStartUp = 10s;
// The application's processor time is taken over at least this long.
constexpr auto kCpuSpan = 12s;
// A few percent of a core, with room for a loaded machine: the application
// and its web processes use 0.1 to 2 % of a core here, also on two cores
// beside other work, where a web view that repainted for seconds after each
// failure it drew took 11 to 27 %.
constexpr double kCpuShare = 0.05;

// A relay that fails every attempt: the session that ends in an error is
// tried again after the runner's waits only (1, 2, 4, 8 then 15 s), never by
// the page at once, so the relay sees a handful of attempts, growing apart,
// the conductor one start, and the application stays nearly idle; the page
// says why.
TEST_P(RelayFailureTest, AFailingRelayIsTriedAfterGrowingWaitsOnly) {
    const auto& c = GetParam();
    Desktop desktop;
    Account account;
    FakeConductor conductor;
    FailingRelay relay(c.relay);
    const std::string relay_record =
        R"("relay":{"display_name":"Test","region":"lo","tls_fingerprint":")" + relay.pin() + R"("})";
    const std::string session_call = c.configured ? "/api/v1/devices/self/relay-connect" : "/api/v1/relays/pick";
    if (c.configured) {
        answer_install_exchange(conductor);
        conductor.set("POST", session_call,
                      Reply::with_status(200, R"({"relay_addr":")" + relay.address() +
                                                  R"(","ticket":"tk","expires_at":"2030-01-01T00:00:00Z",)" +
                                                  relay_record + "}"));
        conductor.set("POST", "/api/v1/devices/self/heartbeat", Reply::with_status(200, "{}"));
        conductor.set("POST",
                      "/api/v1/orgs/7d3f1c2a-0000-4000-8000-000000000001/devices/"
                      "1e2d3c4b-5a69-4788-9aab-bccddeeff001/ad-hoc-password",
                      Reply::with_status(204, ""));
    } else {
        // The token is refused, so the machine stays unbound and the main
        // page takes the anonymous road, to the deployment file's conductor.
        conductor.set("POST", "/api/v1/install/exchange", Reply::with_status(401, R"({"error":"unknown token"})"));
        conductor.set("GET", session_call,
                      Reply::with_status(200, R"({"relay_addr":")" + relay.address() + R"(",)" + relay_record + "}"));
    }
    write_file(account.config / "orvendal.config.json",
               R"({"install_token":"tok-1","conductor_url":")" + conductor.url() + R"("})");

    ProgramRun app({kHostProgram}, account.env(desktop.display()), account.dir.path() / "run");
    if (!c.configured) {
        ASSERT_TRUE(app.wait_for_output("sidecar bootstrap failed", 120s)) << app.out() << app.err();
        ASSERT_TRUE(app.wait_for_output("page loaded", 60s)) << app.out();
        // The terms gate, accepted from the keyboard: one control further on
        // each round until the one pressed is its button (the others open a
        // legal page, through the recording opener).
        ASSERT_TRUE(eventually(
            [&] {
                auto shown = desktop.windows(kMainWindow);
                if (!shown.empty()) desktop.keys_to(shown.front().id, {"Tab", "Return"});
                return eventually([&] { return requests_to(conductor, session_call) > 0; }, 2s);
            },
            90s))
            << app.out();
    }
    ASSERT_TRUE(eventually([&] { return !relay.attempts().empty(); }, 120s)) << app.out();
    const auto first = relay.attempts().front();
    // The processor time counts from an attempt after the page's start-up:
    // the page has taken in two failures and drawn them, and the attempt
    // comes at least kStartUp after the first. What follows is what a
    // failing relay costs.
    ASSERT_TRUE(eventually([&] { return occurrences(app.out(), " status=error prev=") >= 2; }, 120s))
        << app.out();
    const auto taken_in = std::max(std::chrono::steady_clock::now(), first + kStartUp);
    ASSERT_TRUE(eventually([&] { return relay.attempts().back() > taken_in; }, 120s)) << app.out();
    const double cpu_at_settled = app.cpu_seconds();
    const auto settled = relay.attempts().back();
    const auto end = std::max(first + c.window, settled + kCpuSpan);
    std::this_thread::sleep_until(end);
    const double cpu = app.cpu_seconds() - cpu_at_settled;
    const double span = std::chrono::duration<double>(end - settled).count();
    const auto attempts = relay.attempts();
    const std::size_t starts = requests_to(conductor, session_call);
    const std::size_t beats = requests_to(conductor, "/api/v1/devices/self/heartbeat");

    std::vector<double> gaps;
    for (std::size_t i = 1; i < attempts.size(); ++i)
        gaps.push_back(std::chrono::duration<double>(attempts[i] - attempts[i - 1]).count());
    std::ostringstream figures;
    figures << c.name << " over " << std::chrono::duration_cast<std::chrono::seconds>(end - first).count()
            << " s: " << starts << " x " << session_call << ", " << beats << " heartbeats, " << attempts.size()
            << " relay attempts, gaps (s):";
    for (double g : gaps) figures << " " << std::fixed << std::setprecision(1) << g;
    figures << "; CPU " << std::setprecision(1) << 100.0 * cpu / span << " % of a core over the last " << span
            << " s";
    std::cout << "[ figures ] " << figures.str() << "\n";

    EXPECT_LE(starts, 2u) << "the conductor is not asked again for every failure";
    EXPECT_LE(beats, 2u);
    ASSERT_GE(attempts.size(), c.relay == FailingRelay::Kind::silent ? 2u : 3u) << app.out();
    EXPECT_LE(attempts.size(), 8u) << "a handful, not a flood";
    if (c.relay != FailingRelay::Kind::silent) {
        EXPECT_GT(gaps.back(), 2 * gaps.front()) << "the waits grow";
    } else {
        for (double g : gaps) EXPECT_GE(g, 10.0) << "each attempt waits out its handshake time, then the back-off";
    }
    EXPECT_LT(cpu, kCpuShare * span) << "the application and its web processes stay nearly idle";

    // Why, in the log and on the page.
    EXPECT_NE(app.out().find(relay.logged_cause()), std::string::npos) << app.out();
    const std::string reason = relay.shown_reason();
    std::optional<std::string> copied;
    EXPECT_TRUE(page_text_holds(desktop, reason, copied)) << (copied ? *copied : "nothing on the clipboard");
    desktop.screenshot(artefacts() / (std::string("relay-failure-") + c.name + ".png"));
}

INSTANTIATE_TEST_SUITE_P(
    HostProgramTest, RelayFailureTest,
    ::testing::Values(RelayFailureCase{"configured_refusing", true, FailingRelay::Kind::refuses, 30s},
                      RelayFailureCase{"anonymous_refusing", false, FailingRelay::Kind::refuses, 30s},
                      RelayFailureCase{"configured_refusing_ticket", true, FailingRelay::Kind::refuses_ticket, 30s},
                      RelayFailureCase{"anonymous_refusing_ticket", false, FailingRelay::Kind::refuses_ticket, 30s},
                      RelayFailureCase{"configured_silent", true, FailingRelay::Kind::silent, 35s},
                      RelayFailureCase{"anonymous_silent", false, FailingRelay::Kind::silent, 35s}),
    [](const ::testing::TestParamInfo<RelayFailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ov::host_app::testing
