// How a session of the real application fares, seen from outside, across
// the account's own changes: the program with its own page on a private
// display, a stand-in conductor, the test relay and the test viewer. The
// page is driven as a user drives it (keys and clicks) and read as a user
// reads it (select all, copy). One line of figures per scenario and run:
//
//   1  a signed-in machine with a viewer paired, against a conductor whose
//      registration answers carry no organisation (so the page asks it to
//      register the machine again, less often each time):
//      is the viewer kept for a minute, and how many relay registrations,
//      registrations at the conductor and heartbeats come in that minute;
//   2  a viewer paired on a signed-in machine, then a binding by an install
//      token whose exchange keeps the device's public ID, and, in a second
//      run of its own, a sign-out and a sign-in again: the ID and password
//      the page shows, the code the relay registered, and whether a new
//      viewer pairs within 20 s with what the page shows;
//   3  the anonymous card with the conductor down, Rotate: what the card
//      shows, and once the conductor is back, whether a viewer pairs with
//      what the card shows within 45 s, with no click;
//   4  on the daemon road (the daemon and an agent started again whenever
//      it ends, on the program's system folder), the anonymous card, then a
//      sign-in with no viewer paired: whether a viewer with the anonymous ID
//      and password pairs 2 s after the sign-in, what the page shows, and
//      whether a viewer with what the page shows pairs;
//   5  the anonymous card of a fresh machine against a relay that registers
//      each attempt and then turns it away, in the application and, in a
//      second run of its own, on the daemon road: the IDs the card shows in
//      a minute, and what each registration asked for and was given.
//
//   orvendal_host_account_check [--program PATH] [--items 1,2,3,4,5] [--runs N] [--keep DIR]
//                               [--hold-on-failure SECONDS]
//
// --program runs another build of the application (its page is stored in
// it); by default this build's own. The daemon and the agent are always this
// build's. --keep copies each scenario's logs to
// DIR, with a screenshot at its end and one before each key that presses a
// control. --hold-on-failure keeps the display and the program of a
// scenario that could not be run for a look by hand. Everything the program
// touches lies in a temporary folder; the displays, the relay and the
// conductor are this program's own, and it ends them when it ends.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "conductor_line.h"
#include "daemon_side.h"
#include "desktop.h"
#include "ov/conductor_client/testing/fake_conductor.h"
#include "ov/testing/program_paths.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"
#include "page_reading.h"
#include "program_account.h"
#include "program_run.h"

namespace ov::host_app::check {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using conductor_client::testing::FakeConductor;
using conductor_client::testing::Reply;
using testing::Account;
using testing::Desktop;
using testing::eventually;
using testing::ProgramRun;

constexpr const char* kUserId = "a1b2c3d4-0000-4000-8000-0000000000aa";
constexpr const char* kOrgId = "7d3f1c2a-0000-4000-8000-000000000001";
constexpr const char* kDeviceId = "1e2d3c4b-5a69-4788-9aab-bccddeeff001";
constexpr const char* kPublicId = "123456789";
constexpr const char* kEmail = "ada@example.com";
constexpr const char* kUserPassword = "correct horse";

// The page's controls in the order Tab reaches them (press_control), not
// counting the ID's copy button (press_after_the_id). A copy of the page
// leaves out the labels of its buttons and links, so each view is told by
// its other texts.
// The terms gate: Terms, Privacy, its button.
constexpr int kTermsAccept = 3;
// The anonymous card: Rotate, Show, Copy password, Sign in instead, Terms, Privacy;
// with its sign-in form open: Rotate, Show, Copy password, Cancel, the two tabs, Email, ...
constexpr int kAnonymousRotate = 1;
constexpr int kAnonymousShow = 2;
constexpr int kAnonymousSignIn = 4;
constexpr int kFormEmail = 7;
// The signed-in view: Refresh, Rotate, Show, Copy password, Pause, Terms, Bind to tenant, Sign out.
constexpr int kSignedInShow = 3;
constexpr int kSignedInBind = 7;
constexpr int kSignedInSignOut = 8;
// The configured page: Rotate, Show, Copy password, Get help.
constexpr int kConfiguredShow = 2;
// The setup page: Back, (Open, Clear binding: on a bound machine), Machine name, Install token.
constexpr int kSetupToken = 3;
constexpr int kSetupBoundControls = 2;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string fixed(double v, int digits = 1) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(digits) << v;
    return s.str();
}

std::string digits_of(const std::string& code) {
    std::string out;
    for (char c : code)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

// Joins the texts (GCC 12 warns wrongly of chains of + on literals).
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts) out += part;
    return out;
}

std::string device_record() {
    return cat({R"({"id":")", kDeviceId, R"(","organization_id":")", kOrgId,
                R"(","public_id":"123-456-789","public_id_raw":"123456789","display_name":"Desk 7",)",
                R"("status":"active","is_online":true,"last_seen_at":null,"created_at":"2024-01-01T00:00:00Z"})"});
}

const std::string kOrgDevices = cat({"/api/v1/orgs/", kOrgId, "/devices"});

// Everything one run stands on: its own display, account, conductor (behind
// a line that can be cut), relay and program.
struct World {
    Desktop desktop;
    Account account;
    FakeConductor conductor;
    ConductorLine line{conductor.port()};
    std::unique_ptr<ov::testing::TestRelay> relay;
    bool daemon_road = false;
    std::unique_ptr<DaemonSide> daemon;
    std::unique_ptr<ProgramRun> app;

    // `organisation`: whether the conductor's registration answers name the
    // organisation (it may leave it out); each answer carries a credential
    // of its own, as a real registration does. `daemon_road`: the program
    // hands its sessions to a daemon.
    World(bool organisation, bool daemon_road) : daemon_road(daemon_road) {
        ov::testing::TestRelay::Options options;
        if (!daemon_road) options.viewer_info = std::nullopt;  // the in-app host takes none
        relay = ov::testing::TestRelay::start(options).value();
        const std::string relay_record =
            cat({R"("relay":{"display_name":"Test","region":"lo","tls_fingerprint":")", relay->fingerprint_hex(),
                 R"("})"});
        // The deployment file's token is refused: the machine stays unbound,
        // and the file's conductor is the account's.
        conductor.set("POST", "/api/v1/install/exchange", Reply::with_status(401, R"({"error":"unknown token"})"));
        conductor.set("POST", "/auth/login",
                      Reply::with_status(200, cat({R"({"token":"user-token","user":{"id":")", kUserId,
                                                   R"(","email":")", kEmail,
                                                   R"(","email_verified":true},"expires_at":"2030-01-01T00:00:00Z"})"})));
        conductor.set("POST", "/auth/logout", Reply::with_status(204, ""));
        conductor.set("GET", "/api/v1/me",
                      Reply::with_status(200, cat({R"({"id":")", kUserId, R"(","email":")", kEmail,
                                                   R"(","email_verified":true,"default_org_id":")", kOrgId,
                                                   R"("})"})));
        const std::string org =
            organisation ? cat({R"(,"organization":{"id":")", kOrgId, R"(","name":"Acme"})"}) : std::string();
        for (int n = 1; n <= 200; ++n)
            conductor.on("POST", kOrgDevices,
                         Reply::with_status(200, cat({R"({"device":)", device_record(), R"(,"credential":"cred-)",
                                                      std::to_string(n), "\"", org, "}"})));
        conductor.set("GET", kOrgDevices, Reply::with_status(200, cat({"[", device_record(), "]"})));
        conductor.set("POST", "/api/v1/devices/self/relay-connect",
                      Reply::with_status(200, cat({R"({"relay_addr":")", relay->address(),
                                                   R"(","ticket":"tk","expires_at":"2030-01-01T00:00:00Z",)",
                                                   relay_record, "}"})));
        conductor.set("GET", "/api/v1/relays/pick",
                      Reply::with_status(200, cat({R"({"relay_addr":")", relay->address(), R"(",)", relay_record,
                                                   "}"})));
        conductor.set("POST", "/api/v1/devices/self/heartbeat", Reply::with_status(200, "{}"));
        conductor.set("POST", "/api/v1/devices/self/stop-sharing", Reply::with_status(204, ""));
        conductor.set("POST", cat({kOrgDevices, "/", kDeviceId, "/ad-hoc-password"}), Reply::with_status(204, ""));
        testing::write_file(account.config / "orvendal.config.json",
                            cat({R"({"install_token":"tok-refused","conductor_url":")", line.url(), R"("})"}));
    }

    void start(const std::string& program) {
        // Up before the program, whose link to it would otherwise wait out
        // its back-off.
        if (daemon_road) daemon = std::make_unique<DaemonSide>(account, desktop);
        auto env = account.env(desktop.display());
        env.push_back("LANG=en_US.UTF-8");
        env.push_back("LANGUAGE=en");
        app = std::make_unique<ProgramRun>(std::vector<std::string>{program}, env, account.dir.path() / "app");
    }

    std::size_t requests_to(const std::string& method, const std::string& target) const {
        std::size_t n = 0;
        for (const auto& r : conductor.requests()) n += r.method == method && r.target == target;
        return n;
    }
    std::size_t registrations_at_conductor() const {
        return requests_to("POST", kOrgDevices);
    }
    std::vector<std::string> heartbeat_bearers() const {
        std::vector<std::string> out;
        for (const auto& r : conductor.requests())
            if (r.target == "/api/v1/devices/self/heartbeat") out.push_back(r.header("Authorization").value_or(""));
        return out;
    }
    std::size_t relay_registrations() const { return relay->registrations().size(); }
    // The code the relay assigned the latest registration, nine digits.
    std::string latest_code() const {
        const auto regs = relay->registrations();
        if (regs.empty() || !regs.back().assigned_code) return "none";
        return digits_of(regs.back().assigned_code->display());
    }
};

struct Failure {
    std::string what;
};

void require(bool ok, const std::string& what) {
    if (!ok) throw Failure{what};
}

// The terms gate, accepted from the keyboard: its button comes after the
// links to the terms and the privacy policy.
void accept_terms(World& w) {
    require(w.app->wait_for_output("page loaded", 90s), "the page did not load");
    ShownPage page;
    require(eventually(
                [&] {
                    page = read_page(w.desktop);
                    if (page.has("Want a saved device")) return true;
                    if (page.has("Before you enable remote access")) press_control(w.desktop, kTermsAccept);
                    return false;
                },
                90s),
            "the terms gate was not passed: \"" + page.summary() + "\"");
}

// Signs in from the anonymous card's form, as a user types it.
void sign_in(World& w) {
    // The form stays open once opened, also across a sign-out.
    if (!read_page(w.desktop).has("Email")) press_after_the_id(w.desktop, kAnonymousSignIn);
    require(eventually([&] { return read_page(w.desktop).has("Email"); }, 20s),
            "the sign-in form did not open");
    press_after_the_id(w.desktop, kFormEmail, "ctrl+a");
    w.desktop.type_text(kEmail);
    w.desktop.keys({"Tab"});
    w.desktop.type_text(kUserPassword);
    const auto logins = w.requests_to("POST", "/auth/login");
    w.desktop.keys({"Return"});
    require(eventually([&] { return w.requests_to("POST", "/auth/login") > logins; }, 20s),
            "the sign-in was not sent");
}

// Reads the page until `done` holds for what it shows; false when it did
// not in time. `last` is the last reading.
bool wait_for_page(World& w, const std::function<bool(const ShownPage&)>& done, std::chrono::seconds timeout,
                   ShownPage& last) {
    return eventually(
        [&] {
            last = read_page(w.desktop);
            return done(last);
        },
        timeout);
}

struct Pairing {
    bool paired = false;
    Clock::time_point at;    // when the viewer paired
    int attempts = 0;
    std::string refusal;     // of the last attempt that failed
    std::string code, password;
};

// Viewers join with what the page shows, read anew before each attempt,
// until one pairs or the time is up.
Pairing pair_with_what_the_page_shows(World& w, std::chrono::seconds within, int show,
                                      std::vector<std::unique_ptr<ov::testing::TestViewer>>& viewers) {
    Pairing p;
    const auto from = Clock::now();
    while (Clock::now() - from < within) {
        const auto page = read_page_with_password(w.desktop, show);
        if (!page.id || !page.password) {
            std::this_thread::sleep_for(1s);
            continue;
        }
        ++p.attempts;
        p.code = *page.id;
        p.password = *page.password;
        auto viewer = std::make_unique<ov::testing::TestViewer>();
        auto joined = viewer->join({.relay_addr = w.relay->address(),
                                    .fingerprint_hex = w.relay->fingerprint_hex(),
                                    .code = *page.id,
                                    .password = *page.password,
                                    .direct = false},
                                   10s);
        if (joined) {
            p.paired = true;
            p.at = Clock::now();
            viewers.push_back(std::move(viewer));
            return p;
        }
        p.refusal = joined.error().to_string();
        std::this_thread::sleep_for(2s);
    }
    return p;
}

// How the pairing went, its time counted from `since`, what `since` is
// named in the text.
std::string pairing_text(const Pairing& p, std::chrono::seconds within, Clock::time_point since,
                         const std::string& since_what) {
    if (p.paired)
        return "paired " + fixed(std::chrono::duration<double>(p.at - since).count()) + " s after " + since_what +
               " (attempt " + std::to_string(p.attempts) + ", code " + p.code + ")";
    if (p.attempts == 0) return "no ID and password to try on the page within " + std::to_string(within.count()) + " s";
    return "not paired in " + std::to_string(within.count()) + " s of tries (" + std::to_string(p.attempts) +
           " attempts, the last with code " + p.code + ": " + p.refusal + ")";
}

// A signed-in machine whose ticket session a viewer has paired with, the
// first viewer in `viewers`.
void signed_in_with_a_viewer(World& w, const std::string& program,
                             std::vector<std::unique_ptr<ov::testing::TestViewer>>& viewers) {
    w.start(program);
    accept_terms(w);
    require(eventually([&] { return w.relay_registrations() >= 1; }, 60s), "the anonymous session did not register");
    sign_in(w);
    ShownPage page;
    require(wait_for_page(w, [](const ShownPage& p) { return p.has("Generic mode") && p.id == kPublicId; }, 60s, page),
            "the signed-in view did not show the device's ID: \"" + page.summary() + "\"");
    require(eventually([&] { return w.latest_code() == kPublicId; }, 60s),
            "no session registered under the device's ID");
    const auto from = Clock::now();
    const auto p = pair_with_what_the_page_shows(w, 60s, kSignedInShow, viewers);
    require(p.paired, "the first viewer did not pair: " + pairing_text(p, 60s, from, "the first try"));
    require(viewers.back()->wait_for_frame([](const ov::testing::Picture&) { return true; }, 30s).has_value(),
            "the first viewer saw no picture");
}

std::string viewer_state(const ov::testing::TestViewer& v) {
    if (auto end = v.relay_end()) return "cut (" + *end + ")";
    if (auto end = v.primary_end()) return "cut (" + *end + ")";
    return "kept";
}

// ---- the scenarios ----------------------------------------------------------

std::string backfill_minute(World& w, const std::string& program) {
    std::vector<std::unique_ptr<ov::testing::TestViewer>> viewers;
    signed_in_with_a_viewer(w, program, viewers);
    auto& viewer = *viewers.front();
    const auto paired_at = Clock::now();
    const auto regs_before = w.relay_registrations();
    const auto conductor_regs_before = w.registrations_at_conductor();
    const auto beats_before = w.heartbeat_bearers().size();
    const auto pictures_before = viewer.stats().pictures;
    std::optional<double> cut_after;
    std::string cut_reason;
    while (Clock::now() - paired_at < 60s) {
        if (!cut_after && viewer_state(viewer) != "kept") {
            cut_after = seconds_since(paired_at);
            cut_reason = viewer_state(viewer);
        }
        std::this_thread::sleep_for(200ms);
    }
    const auto bearers = w.heartbeat_bearers();
    std::set<std::string> new_bearers(bearers.begin() + static_cast<std::ptrdiff_t>(beats_before), bearers.end());
    const auto last_picture = viewer.latest_picture();
    std::ostringstream out;
    out << "viewer " << (cut_after ? "cut after " + fixed(*cut_after) + " s: " + cut_reason : "kept for 60 s")
        << "; in the minute: " << w.relay_registrations() - regs_before << " new relay registrations, "
        << w.registrations_at_conductor() - conductor_regs_before << " registrations at the conductor, "
        << bearers.size() - beats_before << " heartbeats with " << new_bearers.size() << " credentials";
    if (!bearers.empty())
        out << " (the last with " << bearers.back().substr(bearers.back().find(' ') + 1) << ", the newest issued cred-"
            << w.registrations_at_conductor() << ")";
    out << ", "
        << viewer.stats().pictures - pictures_before << " pictures";
    if (last_picture) out << " (the last " << fixed(std::chrono::duration<double>(Clock::now() - last_picture->arrived).count()) << " s before the end)";
    out << "; the page shows " << read_page(w.desktop).id.value_or("no ID");
    return out.str();
}

// After the change that `act` makes with a viewer paired: what the page and
// the relay say, and whether a new viewer pairs with what the page shows.
std::string restart_with_a_viewer(World& w, const std::string& program, const std::function<void()>& act,
                                  const std::function<bool(const ShownPage&)>& settled, int show) {
    std::vector<std::unique_ptr<ov::testing::TestViewer>> viewers;
    signed_in_with_a_viewer(w, program, viewers);
    const auto regs_before = w.relay_registrations();
    const auto changed_at = Clock::now();
    act();
    require(eventually([&] { return w.relay_registrations() > regs_before; }, 60s),
            "no new relay registration after the change");
    // What the page shows once it has taken the new session in.
    ShownPage page;
    const bool took_in = wait_for_page(w, settled, 30s, page);
    std::this_thread::sleep_for(3s);
    const auto shown = read_page(w.desktop);
    const auto regs = w.relay->registrations();
    const auto& reg = regs.back();
    std::ostringstream out;
    out << "page shows ID " << shown.id.value_or("none") << " ("
        << (took_in ? "ready" : "not ready within 30 s") << "), relay registered "
        << (reg.assigned_code ? digits_of(reg.assigned_code->display()) : "nothing");
    if (reg.requested_was) out << " in place of " << digits_of(reg.requested_was->display());
    out << " (" << regs.size() - regs_before << " registrations since the change)";
    out << "; first viewer " << viewer_state(*viewers.front());
    const auto p = pair_with_what_the_page_shows(w, 20s, show, viewers);
    out << "; a new viewer with the page's ID and password: " << pairing_text(p, 20s, changed_at, "the change");
    if (p.paired && p.code != shown.id.value_or("")) out << " (the page's ID changed meanwhile)";
    return out.str();
}

std::string binding(World& w, const std::string& program) {
    return restart_with_a_viewer(
        w, program,
        [&] {
            w.conductor.set(
                "POST", "/api/v1/install/exchange",
                Reply::with_status(
                    200, cat({R"({"device":{"id":")", kDeviceId,
                              R"(","display_name":"Desk 7","public_id":"123-456-789","public_id_raw":"123456789"},)",
                              R"("deployment":{"id":"9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a","name":"Fleet"},)",
                              R"("organization":{"id":")", kOrgId, R"(","name":"Acme"},"credential":"bound-cred"})"})));
            press_after_the_id(w.desktop, kSignedInBind);
            std::optional<ShownPage> setup;
            require(eventually([&] { return (setup = read_page(w.desktop))->has("Install token"); }, 20s),
                    "the setup page did not open");
            press_control(w.desktop, kSetupToken + (setup->has("Already provisioned") ? kSetupBoundControls : 0),
                          "ctrl+a");
            w.desktop.type_text("tok-bind");
            w.desktop.keys({"Return"});
            require(eventually([&] { return w.requests_to("POST", "/api/v1/install/exchange") > 1; }, 20s),
                    "the binding was not sent");
        },
        [](const ShownPage& p) { return p.has("Configured by") && p.has("Ready for support"); }, kConfiguredShow);
}

std::string sign_out_and_in(World& w, const std::string& program) {
    return restart_with_a_viewer(
        w, program,
        [&] {
            press_after_the_id(w.desktop, kSignedInSignOut);
            // The anonymous card, with its sign-in form still open (which
            // hides the brand above the card) or closed.
            require(eventually(
                        [&] {
                            const auto p = read_page(w.desktop);
                            return !p.has("Generic mode") && (p.has("Want a saved device") || p.has("Email"));
                        },
                        20s),
                    "the sign-out did not reach the anonymous card");
            sign_in(w);
        },
        [](const ShownPage& p) { return p.has("Generic mode") && p.has("Ready for connections"); }, kSignedInShow);
}

std::string rotate_while_the_conductor_is_down(World& w, const std::string& program) {
    w.start(program);
    accept_terms(w);
    require(eventually([&] { return w.relay_registrations() >= 1; }, 60s), "the anonymous session did not register");
    ShownPage before;
    require(wait_for_page(w, [](const ShownPage& p) { return p.id && p.has("Ready for connections"); }, 60s, before),
            "the card did not show a live session: \"" + before.summary() + "\"");
    before = read_page_with_password(w.desktop, kAnonymousShow);
    const auto regs_before = w.relay_registrations();
    w.line.cut();
    // Rotate ends the running session first, so the relay sees its
    // connection go; a press that came too early is made again.
    const auto session_ended = [&] { return w.relay->registrations().back().connection_end.has_value(); };
    require(eventually(
                [&] {
                    press_after_the_id(w.desktop, kAnonymousRotate);
                    return eventually(session_ended, 5s);
                },
                30s),
            "Rotate did not end the running session");
    const auto rotated_at = Clock::now();
    std::this_thread::sleep_for(10s);
    const auto during = read_page_with_password(w.desktop, kAnonymousShow);
    w.line.restore();
    const auto back_at = Clock::now();
    std::vector<std::unique_ptr<ov::testing::TestViewer>> viewers;
    const auto p = pair_with_what_the_page_shows(w, 60s, kAnonymousShow, viewers);
    std::ostringstream out;
    out << "card before: ID " << before.id.value_or("none") << "; 10 s after Rotate with the conductor down: ID "
        << during.id.value_or("none") << ", password " << during.password.value_or("masked")
        << (during.password && during.password == before.password ? " (the old one)" : "") << ", card text \""
        << during.summary() << "\"";
    out << "; after the conductor's return, a viewer with the card's ID and password: "
        << pairing_text(p, 60s, back_at, "the return");
    out << "; relay registrations since Rotate: " << w.relay_registrations() - regs_before << ", "
        << fixed(seconds_since(rotated_at), 0) << " s after it";
    return out.str();
}

// The status the page shows, by its text.
std::string status_of(const ShownPage& page) {
    for (const char* status : {"Ready for connections", "Connected", "Reconnecting", "Connecting", "Paused", "Idle",
                               "Error"})
        if (page.has(status)) return status;
    return "no status";
}

std::string id_and_status(const ShownPage& page) { return page.id.value_or("no ID") + " · " + status_of(page); }

// One viewer's try with this ID and password, and how it went.
std::string try_viewer(World& w, const std::string& id, const std::string& password,
                       std::vector<std::unique_ptr<ov::testing::TestViewer>>& viewers) {
    auto viewer = std::make_unique<ov::testing::TestViewer>();
    auto joined = viewer->join({.relay_addr = w.relay->address(),
                                .fingerprint_hex = w.relay->fingerprint_hex(),
                                .code = id,
                                .password = password,
                                .direct = false},
                               10s);
    if (!joined) return "refused (" + joined.error().to_string() + ")";
    viewers.push_back(std::move(viewer));
    return "paired";
}

std::string sign_in_on_the_daemon_road(World& w, const std::string& program) {
    w.start(program);
    accept_terms(w);
    ShownPage before;
    require(wait_for_page(w, [](const ShownPage& p) { return p.id && p.has("Ready for connections"); }, 90s, before),
            "the card did not show a live session: \"" + before.summary() + "\"");
    before = read_page_with_password(w.desktop, kAnonymousShow);
    require(before.id && before.password, "the card showed no ID and password: \"" + before.summary() + "\"");
    const auto plans_before = w.daemon->lines_with("StartCodeSession; storing session plan");
    const auto stops_before = w.daemon->lines_with("requested stop; clearing session request");
    const auto regs_before = w.relay_registrations();
    const auto agents_before = w.daemon->agents_started();

    sign_in(w);
    const auto signed_in = Clock::now();
    ShownPage first;
    const bool shown = wait_for_page(w, [](const ShownPage& p) { return p.has("Generic mode"); }, 2s, first);
    const auto first_at = seconds_since(signed_in);
    std::vector<std::unique_ptr<ov::testing::TestViewer>> viewers;
    std::this_thread::sleep_until(signed_in + 2s);
    const auto old_at = seconds_since(signed_in);
    const auto old = try_viewer(w, *before.id, *before.password, viewers);
    const bool old_paired = !viewers.empty();
    std::this_thread::sleep_until(signed_in + 10s);
    const auto then = read_page_with_password(w.desktop, kSignedInShow);

    std::ostringstream out;
    out << "card before: " << id_and_status(before) << "; the signed-in view "
        << (shown ? "at " + fixed(first_at) + " s: " + id_and_status(first) : "not shown within 2 s")
        << "; at " << fixed(old_at) << " s a viewer with the anonymous ID and password: " << old
        << "; at 10 s the page shows " << id_and_status(then);
    std::vector<std::unique_ptr<ov::testing::TestViewer>> new_viewers;
    auto p = pair_with_what_the_page_shows(w, 30s, kSignedInShow, new_viewers);
    out << "; a viewer with the page's ID and password: " << pairing_text(p, 30s, signed_in, "the sign-in");
    if (old_paired && !p.paired) {
        out << "; the viewer with the anonymous ID " << viewer_state(*viewers.front()) << " "
            << fixed(seconds_since(signed_in), 0) << " s after the sign-in, then leaves";
        viewers.front()->close();
        const auto left = Clock::now();
        p = pair_with_what_the_page_shows(w, 60s, kSignedInShow, new_viewers);
        out << "; then a viewer with the page's ID and password: " << pairing_text(p, 60s, left, "it left");
    }
    out << "; since the sign-in the daemon was sent "
        << w.daemon->lines_with("requested stop; clearing session request") - stops_before << " stop(s) and "
        << w.daemon->lines_with("StartCodeSession; storing session plan") - plans_before
        << " plan(s), the relay saw " << w.relay_registrations() - regs_before << " registration(s), "
        << w.daemon->agents_started() - agents_before << " agent(s) started";
    return out.str();
}

std::string id_through_refusals(World& w, const std::string& program) {
    w.relay->refuse_after_registering("host evicted");
    w.start(program);
    accept_terms(w);
    require(eventually([&] { return w.relay_registrations() >= 1; }, 60s), "the anonymous session did not register");
    // Each ID the card shows, in order, with when it first showed.
    std::vector<std::pair<std::string, double>> shown;
    const auto from = Clock::now();
    while (Clock::now() - from < 60s) {
        if (auto id = read_page(w.desktop).id; id && (shown.empty() || shown.back().first != *id))
            shown.emplace_back(*id, seconds_since(from));
        std::this_thread::sleep_for(500ms);
    }
    std::ostringstream out;
    out << shown.size() << (shown.size() == 1 ? " ID" : " IDs") << " shown in 60 s:";
    for (const auto& [id, at] : shown) out << " " << id << " (" << fixed(at) << " s)";
    const auto regs = w.relay->registrations();
    out << "; " << regs.size() << " relay registrations, asked for -> given (a run of the same as one, with its count):";
    // Consecutive registrations that asked for and were given the same codes.
    std::vector<std::pair<std::string, std::size_t>> runs;
    for (const auto& r : regs) {
        const auto pair = (r.desired_code ? digits_of(r.desired_code->display()) : "none") + "->" +
                          (r.assigned_code ? digits_of(r.assigned_code->display()) : "none");
        if (!runs.empty() && runs.back().first == pair)
            ++runs.back().second;
        else
            runs.emplace_back(pair, 1);
    }
    for (const auto& [pair, count] : runs) out << " " << pair << (count > 1 ? " x" + std::to_string(count) : "");
    return out.str();
}

// ---- the program --------------------------------------------------------------

struct Options {
    std::string program;
    std::vector<int> items{1, 2, 3, 4, 5};
    int runs = 1;
    std::optional<fs::path> keep;
    int hold_on_failure = 0;  // seconds the display and the program stay for a look by hand
};

[[noreturn]] void usage() {
    std::cerr << "usage: orvendal_host_account_check [--program PATH] [--items 1,2,3,4,5] [--runs N] [--keep DIR]"
                 " [--hold-on-failure SECONDS]\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    o.program = ov::testing::beside_this_program(OV_HOST_PROGRAM);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) usage();
        const std::string v = argv[++i];
        if (a == "--program") {
            o.program = fs::absolute(v).string();
        } else if (a == "--items") {
            o.items.clear();
            std::istringstream in(v);
            for (std::string item; std::getline(in, item, ',');) {
                if (item != "1" && item != "2" && item != "3" && item != "4" && item != "5") usage();
                o.items.push_back(std::stoi(item));
            }
        } else if (a == "--runs") {
            try {
                o.runs = std::stoi(v);
            } catch (...) {
                usage();
            }
            if (o.runs < 1) usage();
        } else if (a == "--hold-on-failure") {
            o.hold_on_failure = std::atoi(v.c_str());
        } else if (a == "--keep") {
            o.keep = fs::absolute(v);
        } else {
            usage();
        }
    }
    if (!fs::exists(o.program)) {
        std::cerr << "no program at " << o.program << "\n";
        std::exit(2);
    }
    return o;
}

struct Scenario {
    const char* name;
    bool organisation;
    std::string (*run)(World&, const std::string&);
    bool daemon_road = false;
};

void keep_what_it_left(const Options& o, World& w, const std::string& name) {
    if (!o.keep) return;
    const fs::path dir = *o.keep / name;
    fs::create_directories(dir);
    w.desktop.screenshot(dir / "screen.png");
    std::error_code ec;
    fs::copy(w.account.dir.path() / "app", dir, fs::copy_options::overwrite_existing | fs::copy_options::recursive,
             ec);
}

int run(const Options& o) {
    const Scenario scenarios[] = {
        {"1 backfill", false, backfill_minute},
        {"2 binding", true, binding},
        {"2 sign-out, sign-in", true, sign_out_and_in},
        {"3 rotate, conductor down", false, rotate_while_the_conductor_is_down},
        {"4 daemon road, sign-in", true, sign_in_on_the_daemon_road, true},
        {"5 ID through the relay's refusals", false, id_through_refusals},
        {"5 ID through the relay's refusals, daemon road", false, id_through_refusals, true},
    };
    std::cout << "program: " << o.program << "\n" << std::flush;
    int failed = 0;
    for (int run = 1; run <= o.runs; ++run) {
        for (const auto& s : scenarios) {
            const int item = s.name[0] - '0';
            if (std::find(o.items.begin(), o.items.end(), item) == o.items.end()) continue;
            World w(s.organisation, s.daemon_road);
            std::string name = s.name;
            for (char& c : name)
                if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
            name += "-run" + std::to_string(run);
            if (o.keep) keep_presses_in(*o.keep / name);
            std::string line;
            try {
                line = s.run(w, o.program);
            } catch (const Failure& f) {
                ++failed;
                line = "could not be run: " + f.what;
                if (o.hold_on_failure > 0) {
                    std::cout << "the page now: \"" << read_page(w.desktop).summary() << "\"\n";
                    std::cout << "holding display " << w.desktop.display() << " for " << o.hold_on_failure
                              << " s\n" << std::flush;
                    std::this_thread::sleep_for(std::chrono::seconds(o.hold_on_failure));
                }
            }
            std::cout << "item " << s.name << " (run " << run << "): " << line << "\n" << std::flush;
            keep_what_it_left(o, w, name);
        }
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace ov::host_app::check

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    return ov::host_app::check::run(ov::host_app::check::parse(argc, argv));
}
