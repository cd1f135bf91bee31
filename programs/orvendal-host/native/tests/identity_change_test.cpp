#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "fake_daemon.h"
#include "ov/host_lib/commands.h"
#include "ov/host_lib/device_cred.h"
#include "session_fixture.h"

namespace ov::host_lib {
namespace {

using conductor_client::testing::Reply;
using testing::DaemonConn;
using testing::FakeDaemon;
using testing::SessionHost;
using namespace std::chrono_literals;

constexpr const char* kRelayConnect = "/api/v1/devices/self/relay-connect";
constexpr const char* kHeartbeat = "/api/v1/devices/self/heartbeat";
constexpr const char* kExchange = "/api/v1/install/exchange";
constexpr const char* kOtherUser = "c3d4e5f6-0718-4293-a4b5-c6d7e8f90a1b";
constexpr const char* kBoundDevice = "5a0c7e21-8f3b-4d6a-9c1e-2b7d4f6a8e90";

std::string exchange_answer(const std::string& device_id, const std::string& credential) {
    return R"({"device":{"id":")" + device_id +
           R"(","display_name":"Front desk","public_id":"987-654-321","public_id_raw":"987654321"},)" +
           R"("deployment":{"id":")" + testing::kDeploymentId + R"(","name":"Reception"},)" +
           R"("organization":{"id":")" + testing::kOrgId + R"(","name":"Acme"},"credential":")" + credential +
           R"("})";
}

ProvisionReq token_binding() {
    ProvisionReq req;
    req.install_token = "tok";
    req.fingerprint = "fp";
    req.display_name = "Front desk";
    return req;
}

std::vector<std::string> page_events_since(testing::FakeShell& shell, std::size_t from) {
    std::vector<std::string> out;
    std::size_t i = 0;
    for (const auto& [name, payload] : shell.events_now())
        if (name == kSessionEventName && i++ >= from) out.push_back(payload);
    return out;
}

std::vector<std::string> bearers(const SessionHost& h, const std::string& target) {
    std::vector<std::string> out;
    for (const auto& r : h.t.conductor.requests())
        if (r.target == target) out.push_back(r.header("Authorization").value_or(""));
    return out;
}

// A signed-in user's Mac, registered by that user ("dev-cred"), and its session.
void sign_in_and_enrol(SessionHost& h) {
    h.enrol("");
    h.host.data->with_state([](Persisted& p) {
        p.auth_token = "user-token";
        p.user_id = Uuid::parse(testing::kUserId);
        p.credential_user_id = p.user_id;
        p.organization_name = "Acme";
    });
}

// The conductor's answers to a registration of this machine by `user`: the
// device `device` with `credential`, and no organisation (it is optional).
void script_registration(SessionHost& h, const std::string& user = kOtherUser,
                         const std::string& device = kBoundDevice,
                         const std::string& credential = "other-cred") {
    h.t.conductor.set(
        "GET", "/api/v1/me",
        Reply::with_status(200, R"({"id":")" + user +
                                    R"(","email":"b@x.io","email_verified":true,"default_org_id":")" +
                                    testing::kOrgId + R"("})"));
    h.t.conductor.set(
        "POST", std::string("/api/v1/orgs/") + testing::kOrgId + "/devices",
        Reply::with_status(200, R"({"device":{"id":")" + device + R"(","organization_id":")" + testing::kOrgId +
                                    R"(","public_id":"987-654-321","public_id_raw":"987654321",)"
                                    R"("display_name":"B","status":"active","is_online":true,)"
                                    R"("last_seen_at":null,"created_at":"2024-01-01T00:00:00Z"},)"
                                    R"("credential":")" + credential + R"("})"));
}

// A sign-in of the user kOtherUser (token "tok"), whose login registers the machine.
void sign_in_as_another_user(SessionHost& h) {
    h.t.conductor.set(
        "POST", "/auth/login",
        Reply::with_status(200, std::string(R"({"token":"tok","user":{"id":")") + kOtherUser +
                                    R"(","email":"b@x.io","email_verified":true},"expires_at":"2030-01-01T00:00:00Z"})"));
    ASSERT_TRUE(login(h.t.app, *h.host.data, "b@x.io", "pw"));
}

// The signed-in user's registration answered again, as it is while the
// organisation's name is missing: the same device, a new credential.
void rotate_by_registration(SessionHost& h) {
    h.host.data->with_state([](Persisted& p) { p.organization_name.reset(); });
    script_registration(h, testing::kUserId, testing::kDeviceId, "rotated-cred");
    ASSERT_TRUE(register_machine(h.t.app, *h.host.data));
}

// Until `n` beats have gone out.
bool wait_for_beats(const SessionHost& h, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (bearers(h, kHeartbeat).size() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Whatever changes the credential or the device id ends the in-process
// session and the heartbeat started before, and the page is told idle; what
// leaves them as they were ends nothing, and a registration that only
// rotates the credential leaves them too, the heartbeat beating with the new
// credential from its next beat.
TEST(IdentityChangeTest, EachChangeOfTheDeviceIdentityEndsTheSessionOfTheOld) {
    struct Case {
        const char* name;
        bool enrolled;  // a ticket session with its heartbeat; else an anonymous one
        std::function<void(SessionHost&)> change;
        bool ends;
        std::function<void(SessionHost&)> before = nullptr;  // the binding the session starts under
        const char* next_beat = "Bearer dev-cred";           // of a heartbeat that goes on
    } cases[] = {
        {"bound by an install token", true,
         [](SessionHost& h) {
             h.t.conductor.set("POST", kExchange,
                               Reply::with_status(200, exchange_answer(kBoundDevice, "bound-cred")));
             ASSERT_TRUE(provision_device(h.t.app, *h.host.data, token_binding()));
         },
         true},
        {"bound by the deployment file", false,
         [](SessionHost& h) {
             testing::write_text(*h.t.app.config_dir / "orvendal.config.json", R"({"install_token":"tok"})");
             h.t.conductor.set("POST", kExchange,
                               Reply::with_status(200, exchange_answer(kBoundDevice, "bound-cred")));
             auto bound = device_cred::bootstrap_from_sidecar(h.t.app, *h.host.data);
             ASSERT_TRUE(bound && *bound);
         },
         true},
        {"unbound", true, [](SessionHost& h) { ASSERT_TRUE(clear_device(h.t.app, *h.host.data)); }, true},
        {"registered as a user signs in", false,
         [](SessionHost& h) {
             script_registration(h);
             sign_in_as_another_user(h);
         },
         true},
        // The conductor may give the same device to the second user's
        // registration: their credential is still not the first user's.
        {"another user signs in after a sign-out", true,
         [](SessionHost& h) {
             ASSERT_TRUE(logout(h.t.app, *h.host.data));
             script_registration(h, kOtherUser, testing::kDeviceId, "other-cred");
             sign_in_as_another_user(h);
         },
         true},
        {"another user signs in over a binding without its organisation's name", true,
         [](SessionHost& h) {
             h.host.data->with_state([](Persisted& p) { p.organization_name.reset(); });
             script_registration(h, kOtherUser, testing::kDeviceId, "other-cred");
             sign_in_as_another_user(h);
         },
         true},
        {"registered over a binding of another user", false,
         [](SessionHost& h) {
             script_registration(h);
             ASSERT_TRUE(register_machine(h.t.app, *h.host.data));
         },
         true,
         [](SessionHost& h) {
             h.host.data->with_state([](Persisted& p) {
                 p.device_credential = "foreign-cred";
                 p.auth_token = "tok";
                 p.user_id = Uuid::parse(kOtherUser);
             });
         }},
        {"registered again as the same device, with a new credential", true, rotate_by_registration, false,
         nullptr, "Bearer rotated-cred"},
        {"registered by the same user as another device", true,
         [](SessionHost& h) {
             h.host.data->with_state([](Persisted& p) { p.organization_name.reset(); });
             script_registration(h, testing::kUserId, kBoundDevice, "other-cred");
             ASSERT_TRUE(register_machine(h.t.app, *h.host.data));
         },
         true},
        {"bound again as the same device with the same credential", true,
         [](SessionHost& h) {
             h.t.conductor.set("POST", kExchange,
                               Reply::with_status(200, exchange_answer(testing::kDeviceId, "dev-cred")));
             ASSERT_TRUE(provision_device(h.t.app, *h.host.data, token_binding()));
         },
         false},
        {"signed out", true, [](SessionHost& h) { ASSERT_TRUE(logout(h.t.app, *h.host.data)); }, false},
        {"another conductor address", true,
         [](SessionHost& h) {
             ASSERT_TRUE(set_conductor_url(h.t.app, *h.host.data, "https://other.example"));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHost h;
        if (c.enrolled) sign_in_and_enrol(h);
        if (c.before) c.before(h);
        ASSERT_TRUE(c.enrolled ? h.ticket("pw") : h.anonymous("pw"));
        ASSERT_TRUE(h.runner.wait_running(1));
        if (c.enrolled) {
            ASSERT_TRUE(h.clock.wait_for_sleepers(1, 5s)) << "the heartbeat beat and waits";
        }
        const auto events_before = page_events_since(h.shell, 0).size();

        c.change(h);

        if (c.ends) {
            EXPECT_TRUE(h.runner.wait_running(0)) << "the session of the old identity runs on";
            EXPECT_FALSE(h.has_in_process());
            EXPECT_FALSE(h.has_heartbeat());
            EXPECT_EQ(h.clock.sleepers(), 0) << "the old heartbeat waits for its next beat";
            EXPECT_EQ(page_events_since(h.shell, events_before),
                      std::vector<std::string>{testing::kIdentityChangedIdleEvent});
            EXPECT_EQ(h.capture.count("in-process session of the previous device identity ended"), 1u);
            EXPECT_EQ(h.capture.count("device heartbeat of the previous identity stopped"),
                      c.enrolled ? 1u : 0u);
        } else {
            EXPECT_EQ(h.runner.count_running(), 1);
            EXPECT_TRUE(h.has_in_process());
            EXPECT_EQ(h.has_heartbeat(), c.enrolled);
            EXPECT_EQ(page_events_since(h.shell, events_before), std::vector<std::string>{});
            EXPECT_EQ(h.capture.count("in-process session of the previous device identity ended"), 0u);
            if (c.enrolled) {
                ASSERT_TRUE(h.clock.wait_for_sleepers(1, 5s));
                h.clock.advance(45s);
                ASSERT_TRUE(wait_for_beats(h, 2));
                EXPECT_EQ(bearers(h, kHeartbeat).back(), c.next_beat);
            }
        }
    }
}

// With the daemon link up the daemon's session is the daemon's: a binding
// stops only the application's own heartbeat; the daemon is not asked to
// stop and the page is not told idle over the daemon's status. A rotated
// credential stops nothing: the heartbeat of the daemon's ticket session
// beats on with it.
TEST(IdentityChangeTest, ADaemonsSessionGoesOnAndOnlyTheHeartbeatOfANewIdentityEnds) {
    struct Case {
        const char* name;
        std::function<void(SessionHost&)> change;
        const char* next_beat;  // none: the heartbeat ended
    } cases[] = {
        {"bound by an install token",
         [](SessionHost& h) {
             h.t.conductor.set("POST", kExchange,
                               Reply::with_status(200, exchange_answer(kBoundDevice, "bound-cred")));
             ASSERT_TRUE(provision_device(h.t.app, *h.host.data, token_binding()));
         },
         nullptr},
        {"the credential rotated by a registration", rotate_by_registration, "Bearer rotated-cred"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHost h;
        FakeDaemon daemon(h.host.daemon_socket, [&](DaemonConn& conn) {
            conn.accept_hello();
            daemon.record(conn.read_frame().value_or("<none>"));
        });
        h.host.session->service_connected = true;
        sign_in_and_enrol(h);
        ASSERT_TRUE(h.ticket("pw"));
        ASSERT_TRUE(daemon.wait_for_received(1));
        ASSERT_TRUE(h.clock.wait_for_sleepers(1, 5s));
        const auto events_before = page_events_since(h.shell, 0).size();

        c.change(h);
        EXPECT_EQ(h.has_heartbeat(), c.next_beat != nullptr);
        EXPECT_EQ(page_events_since(h.shell, events_before), std::vector<std::string>{});
        if (c.next_beat) {
            ASSERT_TRUE(h.clock.wait_for_sleepers(1, 5s));
            h.clock.advance(45s);
            ASSERT_TRUE(wait_for_beats(h, 2));
            EXPECT_EQ(bearers(h, kHeartbeat).back(), c.next_beat);
        } else {
            EXPECT_EQ(h.clock.sleepers(), 0);
        }

        // The page's own end is the next thing the daemon hears.
        ASSERT_TRUE(end_session(h.shell, h.host));
        ASSERT_TRUE(daemon.wait_for_received(2));
        const auto received = daemon.received();
        ASSERT_EQ(received.size(), 2u);
        EXPECT_TRUE(received[0].starts_with(R"({"kind":"start_code_session")")) << received[0];
        EXPECT_EQ(received[1], R"({"kind":"stop_session"})");
        EXPECT_EQ(h.runner.count_started(), 0u);
    }
}

// A session started by a user over the credential another user's
// registration left (a sign-in whose own registration did not run): the
// machine is registered for the user signed in first, and the session and
// its heartbeat use that user's credential, never the other's.
TEST(IdentityChangeTest, AStartOverAnotherUsersCredentialRegistersForTheUserSignedIn) {
    SessionHost h;
    sign_in_and_enrol(h);
    h.host.data->with_state([](Persisted& p) {
        p.auth_token = "tok";
        p.user_id = Uuid::parse(kOtherUser);
    });
    script_registration(h, kOtherUser, testing::kDeviceId, "other-cred");
    auto started = h.ticket("pw");
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(h.clock.wait_for_sleepers(1, 5s)) << "the heartbeat beat and waits";
    EXPECT_EQ(bearers(h, std::string("/api/v1/orgs/") + testing::kOrgId + "/devices"),
              std::vector<std::string>{"Bearer tok"});
    EXPECT_EQ(bearers(h, kRelayConnect), std::vector<std::string>{"Bearer other-cred"});
    EXPECT_EQ(bearers(h, kHeartbeat), std::vector<std::string>{"Bearer other-cred"});
    EXPECT_EQ(h.host.data->snapshot().credential_user_id, Uuid::parse(kOtherUser));
    EXPECT_EQ(h.capture.count("stored device credential belongs to a different user; re-registering"), 1u);
}

// A binding that lands while a start waits for its relay-connect: the start
// plans again under the new identity, and nothing of the old one is left.
TEST(IdentityChangeTest, AStartOvertakenByABindingStartsUnderTheNewIdentity) {
    SessionHost h;
    h.host.app.conductor_timeout = 10s;
    sign_in_and_enrol(h);
    const std::string answer =
        R"({"relay_addr":"127.0.0.1:4433","ticket":"tk","expires_at":"2030-01-01T00:00:00Z"})";
    h.t.conductor.set("POST", kRelayConnect, Reply::with_status(200, answer).after(2s));
    h.t.conductor.on("POST", kRelayConnect, Reply::with_status(200, answer));
    h.t.conductor.set("POST", kExchange,
                      Reply::with_status(200, exchange_answer(kBoundDevice, "bound-cred")));

    auto started = std::async(std::launch::async, [&] { return h.ticket("pw"); });
    ASSERT_TRUE(h.t.conductor.wait_for_requests(1, 5s)) << "the relay-connect";
    ASSERT_TRUE(provision_device(h.t.app, *h.host.data, token_binding()));
    auto result = started.get();
    ASSERT_TRUE(result) << result.error();

    EXPECT_EQ(bearers(h, kRelayConnect), (std::vector<std::string>{"Bearer dev-cred", "Bearer bound-cred"}));
    ASSERT_TRUE(h.clock.wait_for_sleepers(1, 5s));
    EXPECT_EQ(bearers(h, kHeartbeat), std::vector<std::string>{"Bearer bound-cred"});
    ASSERT_EQ(h.runner.count_started(), 1u) << "no runner of the old identity was started";
    {
        std::lock_guard lock(h.runner.mu);
        ASSERT_TRUE(h.runner.started[0].identity);
        EXPECT_EQ(h.runner.started[0].identity->device_id, Uuid::parse(kBoundDevice));
        EXPECT_EQ(h.runner.started[0].desired_code, proto::SessionCode::parse("987654321"));
    }
    EXPECT_TRUE(h.has_in_process());
    EXPECT_TRUE(h.has_heartbeat());
    EXPECT_EQ(h.capture.count("the device identity changed while a session started; starting it again"), 1u);
}

// A runner taken out of its slot may be reporting as it is aborted; once
// the page has been told what follows, nothing of that runner reaches it.
TEST(IdentityChangeTest, ARetiredRunnersLateReportsNeverReachThePage) {
    struct Case {
        const char* name;
        std::function<void(SessionHost&)> retire;
    } cases[] = {
        {"the identity changed", [](SessionHost& h) { ASSERT_TRUE(clear_device(h.t.app, *h.host.data)); }},
        {"the page ended it", [](SessionHost& h) { ASSERT_TRUE(end_session(h.shell, h.host)); }},
        {"a newer start", [](SessionHost& h) { ASSERT_TRUE(h.anonymous("pw2")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHost h;
        sign_in_and_enrol(h);
        ASSERT_TRUE(h.anonymous("pw"));
        RunnerStatus old_status;
        {
            std::lock_guard lock(h.runner.mu);
            old_status = h.runner.statuses.at(0);
        }
        c.retire(h);
        const auto events_before = page_events_since(h.shell, 0).size();
        old_status({RunnerReport::Kind::Error, std::nullopt, "relay-certificate-mismatch"});
        old_status({RunnerReport::Kind::Registered, proto::SessionCode::parse("123456789"), std::nullopt});
        EXPECT_EQ(page_events_since(h.shell, events_before), std::vector<std::string>{});
    }
}

// Until the thread sleeps on a lock, as the kernel tells it.
bool waits_on_a_lock(const std::atomic<pid_t>& tid) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (tid != 0) {
            std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
            std::string where;
            if (std::getline(wchan, where) && where.find("futex") != std::string::npos) return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Two changes of the identity whose hooks both wait for the slots while a
// start under the second records its runner and heartbeat: the hook of the
// first, late as it is, finds them current and leaves them be.
TEST(IdentityChangeTest, AHookDelayedPastANewerChangeLeavesTheNewestSessionBe) {
    SessionHost h;
    sign_in_and_enrol(h);
    const auto events_before = page_events_since(h.shell, 0).size();
    std::unique_lock in_process(h.host.session->in_process_mu);
    std::unique_lock beating(h.host.session->heartbeat_mu);
    auto change = [&](std::string credential, std::atomic<pid_t>& tid) {
        return std::thread([&h, &tid, credential] {
            tid = static_cast<pid_t>(::gettid());
            h.host.data->with_state([&](Persisted& p) { p.device_credential = credential; });
        });
    };
    std::atomic<pid_t> first{0}, second{0};
    auto older = change("cred-1", first);
    ASSERT_TRUE(waits_on_a_lock(first));
    auto newer = change("cred-2", second);
    ASSERT_TRUE(waits_on_a_lock(second));
    const auto generation = h.host.data->identity_generation();
    // What a start under the newest identity records.
    h.host.session->in_process_task = h.runner.fn()(InProcessParams{}, [](const RunnerReport&) {});
    h.host.session->in_process_reports = std::make_shared<ReportGate>();
    h.host.session->in_process_generation = generation;
    h.host.session->heartbeat_task = spawn_device_heartbeat(h.t.conductor.url(), "cred-2", h.clock);
    h.host.session->heartbeat_generation = generation;
    beating.unlock();
    in_process.unlock();
    older.join();
    newer.join();

    EXPECT_TRUE(h.has_in_process());
    EXPECT_TRUE(h.has_heartbeat());
    EXPECT_EQ(h.runner.count_running(), 1);
    EXPECT_EQ(page_events_since(h.shell, events_before), std::vector<std::string>{});
}

// A report of the runner may be waiting for the main thread, to change the
// menu-bar icon, just as the main thread itself retires the runner: the
// retiring goes through, and the report is dropped once the main thread's
// loop gets to it, so the icon and the page end with what followed.
TEST(IdentityChangeTest, RetiringOnTheMainThreadWhileAReportWaitsForItGoesThrough) {
    struct Case {
        const char* name;
        std::function<void(SessionHost&)> retire;
        const char* idle;
    } cases[] = {
        {"the identity changed", [](SessionHost& h) { ASSERT_TRUE(clear_device(h.t.app, *h.host.data)); },
         testing::kIdentityChangedIdleEvent},
        {"the page ended it", [](SessionHost& h) { ASSERT_TRUE(end_session(h.shell, h.host)); },
         testing::kIdleEvent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHost h;
        h.shell.icon = platform::shell::Image{1, 1, {100, 200, 50, 255}};
        h.shell.tray = platform::shell::TrayConfig{};
        h.shell.tray->id = std::string(kTrayId);
        sign_in_and_enrol(h);
        ASSERT_TRUE(h.anonymous("pw"));
        RunnerStatus old_status;
        {
            std::lock_guard lock(h.runner.mu);
            old_status = h.runner.statuses.at(0);
        }
        h.shell.queue_main_calls = true;
        std::thread reporter([&] {
            old_status(
                {RunnerReport::Kind::ViewerConnected, proto::SessionCode::parse("123456789"), std::nullopt});
        });
        ASSERT_TRUE(h.shell.wait_for_main_calls(1, 10s));
        const auto events_before = page_events_since(h.shell, 0).size();

        auto retired = std::async(std::launch::async, [&] {
            h.shell.make_main(std::this_thread::get_id());
            c.retire(h);
        });
        const bool went_through = retired.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(went_through) << "the main thread waits for a report that waits for it";
        h.shell.run_main_calls();
        reporter.join();
        retired.get();

        EXPECT_EQ(page_events_since(h.shell, events_before), std::vector<std::string>{c.idle});
        ASSERT_FALSE(h.shell.ops.empty());
        EXPECT_EQ(h.shell.ops.back(), "tray-tooltip Orvendal Host");
        EXPECT_EQ(std::count(h.shell.ops.begin(), h.shell.ops.end(),
                             "tray-tooltip " + std::string(kTrayTooltipPaired)),
                  0)
            << "the retired runner's viewer shown on the icon";
    }
}

}  // namespace
}  // namespace ov::host_lib
