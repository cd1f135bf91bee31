#include <gtest/gtest.h>

#include "ov/host_core/session.h"
#include "ov/host_lib/commands.h"
#include "ov/host_lib/host_core_runner.h"
#include "ov/testing/test_relay.h"
#include "session_fixture.h"

namespace ov::host_lib {
namespace {

using conductor_client::testing::Reply;
using testing::SessionHost;
using namespace std::chrono_literals;

constexpr const char* kRelayConnect = "/api/v1/devices/self/relay-connect";
constexpr const char* kHeartbeat = "/api/v1/devices/self/heartbeat";
constexpr const char* kBoundDeviceId = "5a0c7e21-8f3b-4d6a-9c1e-2b7d4f6a8e90";

std::string relay_connect_answer(const ov::testing::TestRelay& relay, const std::string& fingerprint) {
    return R"({"relay_addr":")" + relay.address() +
           R"(","ticket":"tk","expires_at":"2030-01-01T00:00:00Z",)" +
           R"("relay":{"display_name":"Loopback","region":"local","tls_fingerprint":")" + fingerprint +
           R"("}})";
}

std::string exchange_answer(const std::string& device_id, const std::string& public_id_raw) {
    return R"({"device":{"id":")" + device_id +
           R"(","display_name":"Front desk","public_id":"x","public_id_raw":")" + public_id_raw +
           R"("},"deployment":{"id":")" + testing::kDeploymentId +
           R"(","name":"Reception"},"organization":{"id":")" + testing::kOrgId +
           R"(","name":"Acme"},"credential":"bound-cred"})";
}

// Requests to `target` from index `from` on, by the bearer they carried.
std::vector<std::string> bearers(const SessionHost& h, const std::string& target, std::size_t from = 0) {
    std::vector<std::string> out;
    const auto requests = h.t.conductor.requests();
    for (std::size_t i = from; i < requests.size(); ++i)
        if (requests[i].target == target) out.push_back(requests[i].header("Authorization").value_or(""));
    return out;
}

bool is_status(const std::string& payload, std::string_view status) {
    return payload.find("\"status\":\"" + std::string(status) + "\"") != std::string::npos;
}

std::optional<std::string> last_session_event(testing::FakeShell& shell) {
    std::optional<std::string> last;
    for (const auto& [name, payload] : shell.events_now())
        if (name == kSessionEventName) last = payload;
    return last;
}

// Sessions in this process on the session host, without a display (a
// session registers with the relay and waits for its viewer there), retried
// after 300 ms at first.
void run_sessions_here(SessionHost& h) {
    auto services = std::make_shared<host_core::HostCoreServices>();
    services->getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    h.host.in_process_runner = make_host_core_runner({host_core_session(services), 300ms, 1200ms});
}

// The machine, signed in and registered (credential "reg-cred", public ID
// 123456789), runs its ticket session in this process; then it is bound by
// an install token, which gives the credential "bound-cred". The session and
// heartbeat of the registration end at the binding, whatever the session
// was doing, and the page, told idle, starts the next under the binding.
TEST(InProcessIdentityTest, ABindingEndsTheSessionAndHeartbeatOfTheOldIdentity) {
    struct Case {
        const char* name;
        bool stale_pin;         // the conductor pins a certificate the relay does not have
        const char* device_id;  // and public ID, as the binding gives them
        const char* public_id;
    } cases[] = {
        {"failing on a stale pin, a new public ID", true, kBoundDeviceId, "987654321"},
        {"healthy, the public ID kept", false, testing::kDeviceId, "123456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHost h;
        auto relay = ov::testing::TestRelay::start({.viewer_info = std::nullopt});
        ASSERT_TRUE(relay) << relay.error().to_string();
        run_sessions_here(h);
        h.host.data->with_state([](Persisted& p) {
            p.device_credential = "reg-cred";
            p.device_id = Uuid::parse(testing::kDeviceId);
            p.device_public_id_raw = "123456789";
        });
        std::string stale = (*relay)->fingerprint_hex();
        stale[0] = stale[0] == '0' ? '1' : '0';
        h.t.conductor.set(
            "POST", kRelayConnect,
            Reply::with_status(
                200, relay_connect_answer(**relay, c.stale_pin ? stale : (*relay)->fingerprint_hex())));
        h.t.conductor.set("POST", "/api/v1/install/exchange",
                          Reply::with_status(200, exchange_answer(c.device_id, c.public_id)));

        ASSERT_TRUE(h.ticket("pw1"));
        if (c.stale_pin) {
            // Failing and retrying after its back-off, the reason on the card.
            ASSERT_TRUE(h.shell.wait_for_events(
                [](const auto& events) {
                    int failures = 0;
                    for (const auto& [name, payload] : events)
                        failures += name == kSessionEventName && is_status(payload, "error") &&
                                    payload.find("relay-certificate-mismatch") != std::string::npos;
                    return failures >= 2;
                },
                20s));
            // The conductor's relay answer is corrected; the old runner keeps its pin.
            h.t.conductor.set(
                "POST", kRelayConnect,
                Reply::with_status(200, relay_connect_answer(**relay, (*relay)->fingerprint_hex())));
        } else {
            auto registered = (*relay)->wait_for_registration(15s);
            ASSERT_TRUE(registered) << registered.error().to_string();
            EXPECT_EQ(registered->owner_device_id, testing::kDeviceId);
        }
        ASSERT_TRUE(h.clock.wait_for_sleepers(1, 5s)) << "the registration's heartbeat beat and waits";
        EXPECT_EQ(bearers(h, kHeartbeat), std::vector<std::string>{"Bearer reg-cred"});

        const auto before_binding = h.t.conductor.requests().size();
        ProvisionReq req;
        req.install_token = "tok";
        req.fingerprint = "fp";
        req.display_name = "Front desk";
        ASSERT_TRUE(provision_device(h.t.app, *h.host.data, req));

        EXPECT_FALSE(h.has_in_process()) << "the session of the registration is still recorded";
        EXPECT_TRUE(h.ended_runners_returned(10s)) << "the old runner, or its back-off retry, goes on";
        EXPECT_FALSE(h.has_heartbeat());
        EXPECT_EQ(h.clock.sleepers(), 0) << "the registration's heartbeat still waits for its next beat";
        const auto attempts_after_end = (*relay)->connection_attempts().size();
        h.clock.advance(45s);

        // The page starts a session when it is told idle, as its runner's
        // failures never make it do.
        const auto last = last_session_event(h.shell);
        ASSERT_TRUE(last);
        EXPECT_TRUE(is_status(*last, "idle")) << *last;
        if (is_status(*last, "idle")) {
            ASSERT_TRUE(h.ticket("pw2"));
            auto registered = (*relay)->wait_for_registration(15s);
            ASSERT_TRUE(registered) << registered.error().to_string();
            EXPECT_EQ(registered->owner_device_id, c.device_id);
            EXPECT_EQ(registered->desired_code, proto::SessionCode::parse(c.public_id));
            EXPECT_EQ(registered->password, "pw2");
            EXPECT_EQ((*relay)->connection_attempts().size(), attempts_after_end + 1)
                << "only the new session dialled the relay";
            ASSERT_TRUE(h.shell.wait_for_events(
                [](const auto& events) {
                    return !events.empty() && events.back().first == kSessionEventName &&
                           is_status(events.back().second, "waiting");
                },
                10s));
            ASSERT_TRUE(h.clock.wait_for_sleepers(1, 5s)) << "the binding's heartbeat beat and waits";
        }
        shut_down(h.host);
        // After the binding, only the binding's credential went out.
        EXPECT_EQ(bearers(h, kRelayConnect, before_binding), std::vector<std::string>{"Bearer bound-cred"});
        EXPECT_EQ(bearers(h, kHeartbeat, before_binding), std::vector<std::string>{"Bearer bound-cred"});
        EXPECT_EQ(h.capture.count("in-process session of the previous device identity ended"), 1u);
    }
}

// The signed-in user's machine registered again while its ticket session
// runs here, and the conductor answers with the same device and a new
// credential: the session goes on on its relay connection, the page is told
// nothing, and the heartbeat beats on, with the new credential.
TEST(InProcessIdentityTest, ARegistrationThatOnlyRotatesTheCredentialLeavesTheSessionRunning) {
    SessionHost h;
    auto relay = ov::testing::TestRelay::start({.viewer_info = std::nullopt});
    ASSERT_TRUE(relay) << relay.error().to_string();
    run_sessions_here(h);
    h.host.data->with_state([](Persisted& p) {
        p.auth_token = "user-token";
        p.user_id = Uuid::parse(testing::kUserId);
        p.device_credential = "reg-cred";
        p.credential_user_id = p.user_id;  // the user's own registration gave it
        p.device_id = Uuid::parse(testing::kDeviceId);
        p.device_public_id_raw = "123456789";
    });
    h.t.conductor.set("POST", kRelayConnect,
                      Reply::with_status(200, relay_connect_answer(**relay, (*relay)->fingerprint_hex())));
    h.t.conductor.set(
        "GET", "/api/v1/me",
        Reply::with_status(200, std::string(R"({"id":")") + testing::kUserId +
                                    R"(","email":"a@x.io","email_verified":true,"default_org_id":")" +
                                    testing::kOrgId + R"("})"));
    h.t.conductor.set(
        "POST", std::string("/api/v1/orgs/") + testing::kOrgId + "/devices",
        Reply::with_status(200, std::string(R"({"device":{"id":")") + testing::kDeviceId +
                                    R"(","organization_id":")" + testing::kOrgId +
                                    R"(","public_id":"123-456-789","public_id_raw":"123456789",)"
                                    R"("display_name":"Front desk","status":"active","is_online":true,)"
                                    R"("last_seen_at":null,"created_at":"2024-01-01T00:00:00Z"},)"
                                    R"("credential":"rotated-cred"})"));

    ASSERT_TRUE(h.ticket("pw1"));
    auto registered = (*relay)->wait_for_registration(15s);
    ASSERT_TRUE(registered) << registered.error().to_string();
    ASSERT_TRUE(h.shell.wait_for_events(
        [](const auto& events) {
            return !events.empty() && events.back().first == kSessionEventName &&
                   is_status(events.back().second, "waiting");
        },
        10s));
    ASSERT_TRUE(h.clock.wait_for_sleepers(1, 5s)) << "the heartbeat beat and waits";
    EXPECT_EQ(bearers(h, kHeartbeat), std::vector<std::string>{"Bearer reg-cred"});
    const auto attempts = (*relay)->connection_attempts().size();
    const auto events = h.shell.events_now().size();

    ASSERT_TRUE(register_machine(h.t.app, *h.host.data));
    EXPECT_EQ(h.host.data->snapshot().device_credential, "rotated-cred");

    h.clock.advance(45s);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (bearers(h, kHeartbeat).size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(bearers(h, kHeartbeat), (std::vector<std::string>{"Bearer reg-cred", "Bearer rotated-cred"}));
    EXPECT_TRUE(h.has_in_process()) << "the session was ended";
    EXPECT_TRUE(h.has_heartbeat());
    EXPECT_EQ((*relay)->connection_attempts().size(), attempts) << "the relay was dialled again";
    EXPECT_EQ((*relay)->registrations().size(), 1u);
    EXPECT_EQ(bearers(h, kRelayConnect), std::vector<std::string>{"Bearer reg-cred"});
    EXPECT_EQ(h.shell.events_now().size(), events)
        << "the page was told of a change: " << *last_session_event(h.shell);
    EXPECT_EQ(h.capture.count("in-process session of the previous device identity ended"), 0u);
    shut_down(h.host);
}

}  // namespace
}  // namespace ov::host_lib
