/*
 * Drives dispatch() with command names and JSON arguments and checks which names it takes and what
 * they answer. A test builds a Fixture, whose Host points at the fake probe and pane opener, and
 * sends commands through Fixture::call(), which dispatches, joins the tasks put on the FakeShell
 * and returns the one answer as a tuple. Tests steer the outcome beforehand through the fixture,
 * with a canned conductor reply or a removed state object, and afterwards look at what the fakes
 * or a log Capture recorded. State carries over between calls on the same Fixture, so their order
 * counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "fake_shell.h"
#include "ov/base/log.h"
#include "ov/host_lib/host.h"
#include "test_support.h"

namespace ov::host_lib {
namespace {

using testing::FakeShell;
using testing::PendingCall;
using testing::TestApp;

// The two answers differ so that swapped fields would show in the check_permissions reply. The
// refused screen recording is also what start_session reports as
// permission-needed:screen-recording.
struct FakeProbe final : PermissionProbe {
    bool screen_recording() override { return false; }
    bool accessibility() override { return true; }
};

struct FakePanes final : SettingsPaneOpener {
    std::vector<std::string> opened;
    std::optional<std::string> fail_with;
    Status open(const std::string& address) override {
        // A set fail_with returns before the address is stored, so opened lists successful opens
        // only.
        if (fail_with) return fail(*fail_with);
        opened.push_back(address);
        return {};
    }
};

// A host over a temporary folder and the fake conductor, with its managed
// state registered as the setup step would.
struct Fixture {
    TestApp t;
    FakeShell shell;
    FakeProbe probe;
    FakePanes panes;
    // Declared last and so destroyed first: the pointers it holds to probe and panes stay valid
    // for its whole life.
    Host host;

    Fixture() {
        host.app = t.app;
        host.permissions = &probe;
        host.panes = &panes;
        host.data = std::make_shared<AppData>();
        host.session = std::make_shared<SessionState>();
    }

    // {handled, ok, text}
    std::tuple<bool, bool, std::string> call(const std::string& command, const std::string& args) {
        PendingCall p(command, args);
        // An unhandled call has no answer to wait for, so it must return before the future is
        // touched; waiting on it would only run into the timeout.
        bool handled = dispatch(shell, host, p.call);
        if (!handled) return {false, false, ""};
        // Commands may answer from a task thread. Joining first means a second, late answer from
        // such a task is already counted when the number of answers is checked below.
        shell.join_tasks();
        EXPECT_EQ(p.answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << command;
        auto [ok, text] = p.answer.get();
        // PendingCall hands only the first reply to the future but counts each one, so a duplicate
        // shows up here and not as a broken promise.
        EXPECT_EQ(*p.answers, 1) << command << " answered more than once";
        return {true, ok, text};
    }
};

TEST(DispatcherTest, EveryCommandOfTheTableIsHandledAndAnsweredOnce) {
    const char* names[] = {"diag_log", "check_permissions", "get_rotation_policy", "open_permission_pane",
                           "rotate_password", "login", "signup", "logout", "auth_state", "set_conductor_url",
                           "list_my_devices", "register_machine", "provision_device", "device_state",
                           "clear_device", "device_post_ad_hoc_password", "device_request_help",
                           "start_session", "end_session", "current_session"};
    Fixture f;
    f.t.conductor.set("POST", "/auth/logout", conductor_client::testing::Reply::with_status(200, "{}"));
    // Empty arguments make many of these commands fail, which is fine: success is not looked at.
    // That one answer came is checked inside call(), so a new command only needs its name in the
    // list.
    for (const char* name : names) {
        SCOPED_TRACE(name);
        auto [handled, ok, text] = f.call(name, "{}");
        EXPECT_TRUE(handled);
    }
}

TEST(DispatcherTest, NamesOutsideTheTableAreLeftToTheShell) {
    Fixture f;
    // Names must match exactly: other letter case, a trailing space, a hyphen for the underscore
    // and the empty name are all turned down.
    for (const char* name : {"Auth_State", "AUTH_STATE", "auth_state ", "nope", "", "start-session", "invoke"}) {
        // Built by hand because call() hides the reply object, and the test must see that
        // dispatch() left it unanswered.
        PendingCall p(name, "{}");
        EXPECT_FALSE(dispatch(f.shell, f.host, p.call)) << name;
        EXPECT_FALSE(p.call.reply.answered()) << "an unhandled call stays the shell's to answer";
    }
}

TEST(DispatcherTest, AnswersAndFailuresByCommand) {
    struct Case {
        const char* command;
        const char* args;
        bool ok;
        std::string text;  // exact, or a prefix when it ends with "*"
    };
    // One host serves all the rows in order, so a row that changed its state would alter what
    // later rows see. The auth_state row, for one, expects nobody signed in and the conductor
    // address untouched.
    Fixture f;
    std::string conductor = f.t.conductor.url();
    std::vector<Case> cases = {
        {"diag_log", R"({"msg":""})", true, "null"},
        {"diag_log", "{}", false, "command diag_log missing required key msg"},
        {"diag_log", R"({"msg":5})", false, "invalid args `msg` for command `diag_log`: *"},
        {"diag_log", "[]", false, "invalid command arguments: *"},
        {"check_permissions", "{}", true, R"({"screen_recording":false,"accessibility":true})"},
        {"get_rotation_policy", "{}", true,
         R"({"rotate_code_on_disconnect":false,"rotate_password_on_disconnect":false,"lock_host_on_disconnect":false})"},
        {"open_permission_pane", R"({"pane":"Accessibility"})", false, "unknown pane: Accessibility"},
        {"open_permission_pane", R"({"pane":""})", false, "unknown pane: "},
        {"open_permission_pane", "{}", false, "command open_permission_pane missing required key pane"},
        {"rotate_password", "{}", false, "command rotate_password missing required key password"},
        {"rotate_password", R"({"password":"abc"})", false, "orvendal-host-service IPC is Windows-only"},
        {"auth_state", R"({"ignored":1})", true,
         R"({"logged_in":false,"email":null,"conductor_url":")" + conductor + R"(","has_machine_credential":false})"},
        {"list_my_devices", "{}", false, "not logged in"},
        {"register_machine", "{}", false, "not logged in"},
        {"login", R"({"email":"a@b.c"})", false, "command login missing required key password"},
        {"signup", R"({"password":"x"})", false, "command signup missing required key email"},
        {"provision_device", R"({"req":{}})", false, "invalid args `req` for command `provision_device`: *"},
        {"provision_device", "{}", false, "command provision_device missing required key req"},
        {"device_request_help", R"({"req":{}})", false, "device not provisioned"},
        {"device_post_ad_hoc_password", R"({"password":"p"})", false, "device not provisioned"},
        {"device_post_ad_hoc_password", R"({"password":null})", false, "invalid args `password`*"},
        {"set_conductor_url", R"({"url":"///"})", false, "URL is empty"},
        {"set_conductor_url", R"({"url":"file:///etc/passwd"})", false,
         "URL must be an absolute http or https address"},
        {"start_session", R"({"args":{"mode":"anonymous","password":null,"desired_code":null}})", false,
         "permission-needed:screen-recording"},
        {"start_session", "{}", false, "command start_session missing required key args"},
        {"start_session", R"({"args":{"mode":"code"}})", false, "invalid args `args` for command `start_session`: *"},
        {"start_session", R"({"args":{"password":"p"}})", false, "invalid args `args` for command `start_session`: *"},
        {"start_session", R"({"args":{"mode":"ticket","password":7}})", false,
         "invalid args `args` for command `start_session`: *"},
        {"end_session", "{}", true, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto [handled, ok, text] = f.call(c.command, c.args);
        ASSERT_TRUE(handled);
        EXPECT_EQ(ok, c.ok) << text;
        // The star is cut off before comparing: "invalid command arguments: *" accepts any text
        // that begins with the 27 characters before it. Checking for an empty text first matters
        // because back() on an empty string is undefined.
        if (!c.text.empty() && c.text.back() == '*') EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 1))) << text;
        else EXPECT_EQ(text, c.text);
    }
    EXPECT_TRUE(f.panes.opened.empty()) << "an unknown pane starts nothing";
}

TEST(DispatcherTest, DeviceStateOfAnUnboundMachineHasEveryFieldNull) {
    Fixture f;
    auto [handled, ok, text] = f.call("device_state", "{}");
    EXPECT_TRUE(ok);
    // The comparison is on the whole string, so it fixes the order of the keys too, and a field
    // left out in place of null would fail.
    EXPECT_EQ(text,
              R"({"provisioned":false,"configured":false,"device_id":null,"public_id_raw":null,"public_id":null,)"
              R"("display_name":null,"organization_id":null,"organization_name":null,"organization_logo_url":null,)"
              R"("deployment_config_id":null,"deployment_config_name":null,"deployment_logo_url":null})");
}

TEST(DispatcherTest, RotationPolicyIsReadFromTheApplicationState) {
    Fixture f;
    // The flags are all false in a fresh host, as the answers table shows, so the true ones prove
    // that this object is read. The false in the middle catches a mix-up with either neighbour.
    f.host.data->set_rotation({true, false, true});
    auto [handled, ok, text] = f.call("get_rotation_policy", "{}");
    EXPECT_EQ(text,
              R"({"rotate_code_on_disconnect":true,"rotate_password_on_disconnect":false,"lock_host_on_disconnect":true})");
}

TEST(DispatcherTest, PermissionPanesOpenTheirSettingsAddress) {
    Fixture f;
    EXPECT_EQ(std::get<2>(f.call("open_permission_pane", R"({"pane":"screen-recording"})")), "null");
    EXPECT_EQ(std::get<2>(f.call("open_permission_pane", R"({"pane":"accessibility"})")), "null");
    // The page sends a short pane name and the host maps it to the address. The vector keeps the
    // order of the calls, so exchanged addresses would fail as well.
    EXPECT_EQ(f.panes.opened, (std::vector<std::string>{
                                  "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
                                  "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"}));
    // Set only after the two successful opens. From here the opener refuses, and its reason must
    // reach the page behind the host's own prefix.
    f.panes.fail_with = "No such file or directory";
    auto [handled, ok, text] = f.call("open_permission_pane", R"({"pane":"accessibility"})");
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "failed to open System Settings: No such file or directory");
}

TEST(DispatcherTest, DiagLogWritesThePageTextOnOneLine) {
    Fixture f;
    // The page's text is logged at debug level, so the filter has to let that through for this
    // target. The filter is not tied to the fixture, which is why it is put back to info once the
    // calls are done.
    ASSERT_TRUE(ov::log::set_filter("info,orvendal_host_lib=debug"));
    ov::log::Capture capture;
    // The raw string leaves the escapes to the JSON parser, so the message holds a real escape
    // character, a carriage return, a line feed and one backslash.
    f.call("diag_log", R"({"msg":"start \u001b[31mred\r\n2026 INFO orvendal_host_lib: forged \\"})");
    f.call("diag_log", R"({"msg":7})");
    (void)ov::log::set_filter("info");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << "a refused argument logs nothing";
    EXPECT_EQ(lines[0].target, "orvendal_host_lib");
    EXPECT_EQ(lines[0].level, ov::log::Level::debug);
    // Control characters come out as visible text and the backslash is doubled, so a written \r
    // can be told from a real one. The line feed therefore cannot start what looks like a second
    // log entry.
    EXPECT_EQ(lines[0].message, "DIAG-page: start \\u{1b}[31mred\\r\\n2026 INFO orvendal_host_lib: forged \\\\");
    EXPECT_EQ(lines[0].fields, "");
}

// The lines that trace the page's calls and each session event are for a
// developer who asks for them: a user's log at the default level has none.
TEST(DispatcherTest, TheDiagnosticLinesAreDebugLines) {
    // Listed in order of first appearance. The session event comes after the end_session line
    // because the start is refused for want of screen recording and emits none before it.
    const std::vector<std::string> diagnostic = {"DIAG-page: drawn", "DIAG start_session called from page",
                                                 "DIAG end_session called from page", "DIAG emit session-event"};
    for (const char* filter : {"info", "info,orvendal_host_lib=debug"}) {
        SCOPED_TRACE(filter);
        Fixture f;
        ASSERT_TRUE(ov::log::set_filter(filter));
        ov::log::Capture capture;
        f.call("diag_log", R"({"msg":"drawn"})");
        f.call("start_session", R"({"args":{"mode":"anonymous","password":"pw-secret"}})");
        f.call("end_session", "{}");
        (void)ov::log::set_filter("info");
        std::vector<std::string> seen;
        for (const auto& line : capture.lines()) {
            if (!line.message.starts_with("DIAG")) continue;
            EXPECT_EQ(line.level, ov::log::Level::debug) << line.message;
            // Repeated messages are kept once, so the test does not depend on how many session
            // events are emitted.
            if (std::find(seen.begin(), seen.end(), line.message) == seen.end()) seen.push_back(line.message);
        }
        // The string_view makes this a comparison of text; two const char pointers would be
        // compared by address.
        EXPECT_EQ(seen, std::string_view(filter) == "info" ? std::vector<std::string>{} : diagnostic);
    }
}

TEST(DispatcherTest, AFailedSignInAndAFailedStartAreWarningsWithTheirErrorAndAddress) {
    Fixture f;
    // The status and the error in this body must both turn up in the first warning.
    f.t.conductor.set("POST", "/auth/login",
                      conductor_client::testing::Reply::with_status(401, R"({"error":"invalid credentials"})"));
    ov::log::Capture capture;
    EXPECT_FALSE(std::get<1>(f.call("login", R"({"email":"jana@example.com","password":"hunter2-secret"})")));
    EXPECT_FALSE(std::get<1>(f.call("start_session", R"({"args":{"mode":"anonymous","password":"pw-secret"}})")));
    // A command that succeeds must add no warning, which the count of two below confirms.
    EXPECT_TRUE(std::get<1>(f.call("auth_state", "{}")));
    std::vector<std::string> warnings;
    for (const auto& line : capture.lines()) {
        // Passwords are looked for in the fields of each captured line, whatever its level, not
        // just in the warnings.
        EXPECT_EQ(line.fields.find("hunter2-secret"), std::string::npos) << line.message;
        EXPECT_EQ(line.fields.find("pw-secret"), std::string::npos) << line.message;
        if (line.level == ov::log::Level::warn) warnings.push_back(line.message + line.fields);
    }
    // The fields are one string of key=value pairs with a leading space, so the address can be
    // matched as the end of the line.
    const std::string address = " conductor=" + f.t.conductor.url();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("sign-in failed error=\"401")) << warnings[0];
    EXPECT_NE(warnings[0].find("invalid credentials"), std::string::npos) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(address)) << warnings[0];
    EXPECT_EQ(warnings[1], "session start failed error=permission-needed:screen-recording" + address);
}

TEST(DispatcherTest, CommandsWithoutRegisteredStateFailClearly) {
    Fixture f;
    // Only the application data is dropped; the session state stays. The command still counts as
    // handled and answers with an error that names it.
    f.host.data.reset();
    auto [handled, ok, text] = f.call("auth_state", "{}");
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "command auth_state: application state is not registered");
}

}  // namespace
}  // namespace ov::host_lib
