/*
 * Follows a machine's registration with the conductor, both called directly and as the last step
 * of a login. Each case sets up a new TestApp, scripts the conductor's answers, puts a binding or
 * a login into the state and then looks at the result, the state left behind and the requests
 * made. A registration first asks who the user is, to learn the organisation, and then posts the
 * device to that organisation. The number of requests therefore tells how far an attempt got: none
 * when it was refused or not needed, one when no organisation was found, two when the device was
 * posted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/base/log.h"
#include "ov/host_lib/commands.h"
#include "ov/host_lib/fingerprint.h"
#include "ov/host_lib/registration.h"
#include "test_support.h"

namespace ov::host_lib {
namespace {

using conductor_client::testing::Reply;
using ::testing::StartsWith;
using namespace testing;

const std::string kMePath = "/api/v1/me";
const std::string kRegisterPath = std::string("/api/v1/orgs/") + kOrgId + "/devices";

// Without an organisation the field is left out altogether, not sent as null.
std::string me_body(bool with_org = true) {
    return std::string(R"({"id":")") + kUserId + R"(","email":"u@x.io","email_verified":true)" +
           (with_org ? std::string(R"(,"default_org_id":")") + kOrgId + "\"" : "") + "}";
}

// The argument is a raw piece of JSON with its own leading comma, so an empty string drops the
// field and the body stays well formed.
std::string register_body(const std::string& organization = R"(,"organization":{"id":")" + std::string(kOrgId) +
                                                             R"(","name":"Acme","logo_url":null})") {
    return std::string(R"({"device":{"id":")") + kDeviceId + R"(","organization_id":")" + kOrgId +
           R"(","public_id":"123-456-789","public_id_raw":"123456789","display_name":"Server Name",)"
           R"("status":"active","is_online":true,"last_seen_at":null,"created_at":"2024-01-01T00:00:00Z"},)"
           R"("credential":"dev-cred")" + organization + "}";
}

// Sets the token and the user id together, because a registration needs both. No credential is
// set, so on a new TestApp the machine is signed in but not yet bound.
void sign_in(AppData& data) {
    data.with_state([](Persisted& s) {
        s.auth_token = "user-token";
        s.user_id = Uuid::parse(kUserId);
    });
}

TEST(Registration, RegistersAndStoresTheBinding) {
    TestApp t;
    sign_in(t.data);
    t.machine.vars["HOSTNAME"] = "local-name";
    t.conductor.on("GET", kMePath, Reply::with_status(200, me_body()));
    t.conductor.on("POST", kRegisterPath, Reply::with_status(200, register_body()));

    ASSERT_TRUE(ensure_device_registered(t.app, t.data));
    auto reqs = t.conductor.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer user-token");
    // The body is compared as one string, so the order of the fields counts too. Computing the
    // fingerprint a second time works only because it is the same on each call for this machine; a
    // random one would differ.
    EXPECT_EQ(reqs[1].body, R"({"fingerprint":")" + stable_fingerprint(t.machine) +
                                R"(","display_name":"local-name","platform":"macos"})");
    auto s = t.data.snapshot();
    EXPECT_EQ(s.device_credential, "dev-cred");
    EXPECT_EQ(s.device_id, Uuid::parse(kDeviceId));
    EXPECT_EQ(s.device_public_id_raw, "123456789");
    EXPECT_EQ(s.organization_id, Uuid::parse(kOrgId));
    EXPECT_EQ(s.organization_name, "Acme");
    EXPECT_FALSE(s.organization_logo_url);
    EXPECT_EQ(s.host_display_name, "Server Name") << "the conductor's name replaces the local one";
    EXPECT_EQ(s.credential_user_id, Uuid::parse(kUserId)) << "the credential is the registering user's";
    // Read back from the file, since the snapshot above shows only what is held in memory.
    auto saved = Persisted::load(t.app).value();
    EXPECT_EQ(saved.host_display_name, "Server Name");
    EXPECT_FALSE(saved.device_credential) << "the credential never reaches the file";

    // Bound for this user with an organisation name: no request at all.
    ASSERT_TRUE(ensure_device_registered(t.app, t.data));
    EXPECT_EQ(t.conductor.requests().size(), 2u);
}

constexpr const char* kOtherUser = "c3d4e5f6-0718-4293-a4b5-c6d7e8f90a1b";

// The binding held decides: the signed-in user's own without an
// organisation name is registered again to fill it in; one without a device
// id, or whose credential another user's registration gave (the signed-in
// user came after a sign-out or signed in over it), or whose user is not
// known, is cleared and registered anew.
TEST(Registration, SelfHealAndForeignBinding) {
    // The two log texts tell which way the decision went: the first keeps the binding while it
    // registers again, the second clears it beforehand.
    constexpr const char* kSelfHeal =
        "device registered but state.json is missing organization_name; re-calling register_device to backfill "
        "(v66 self-heal)";
    constexpr const char* kForeign = "stored device credential belongs to a different user; re-registering";
    // The device id and the registering user outweigh the organisation's name: another user's
    // binding that also lacks the name is cleared, not healed. An empty name counts as a missing
    // one.
    struct Case {
        const char* name;
        std::optional<std::string> device_id;
        std::optional<std::string> org_name;
        std::optional<std::string> registered_for;
        const char* log;
        bool binding_cleared;
    } cases[] = {
        {"own, no organisation name", kDeviceId, std::nullopt, kUserId, kSelfHeal, false},
        {"own, an empty organisation name", kDeviceId, "", kUserId, kSelfHeal, false},
        {"own, no device id", std::nullopt, "Old", kUserId, kForeign, true},
        {"another user's", kDeviceId, "Old", kOtherUser, kForeign, true},
        {"another user's, no organisation name", kDeviceId, std::nullopt, kOtherUser, kForeign, true},
        {"a user's not known", kDeviceId, "Old", std::nullopt, kForeign, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        sign_in(t.data);
        // No deployment_config_id is set, so these are bindings made by a user's registration. A
        // row's missing device id or user stays unset in the state.
        t.data.with_state([&](Persisted& s) {
            s.device_credential = "old-cred";
            s.device_public_id_raw = "999";
            s.organization_id = Uuid::parse(kOrgId);
            if (c.device_id) s.device_id = Uuid::parse(*c.device_id);
            if (c.registered_for) s.credential_user_id = Uuid::parse(*c.registered_for);
            s.organization_name = c.org_name;
        });
        // The registration itself fails, so what the decision left behind shows.
        t.conductor.on("GET", kMePath, Reply::with_status(200, me_body()));
        t.conductor.on("POST", kRegisterPath, Reply::with_status(409, R"({"error":"busy"})"));
        ov::log::Capture logs;
        EXPECT_EQ(ensure_device_registered(t.app, t.data).error(), "409 Conflict: busy");
        EXPECT_EQ(logs.count(c.log), 1u);
        auto s = t.data.snapshot();
        // The credential and the organisation id go together. Where the binding is the user's own,
        // both outlive the failed attempt, so the machine keeps the credential it had.
        EXPECT_EQ(!s.device_credential.has_value(), c.binding_cleared);
        EXPECT_EQ(!s.organization_id.has_value(), c.binding_cleared);
        EXPECT_EQ(s.organization_name, c.org_name) << "clearing the credential keeps the organisation's name";
        // Both ways lead to the same two requests; they differ only in the log line and in what
        // the state still holds.
        EXPECT_EQ(t.conductor.requests().size(), 2u);
    }
}

// A binding by install token belongs to the machine's deployment, not to a
// user: whoever signs in goes on with it, and nothing is registered.
TEST(Registration, ABindingByInstallTokenServesWhoeverSignsIn) {
    TestApp t;
    sign_in(t.data);
    // The credential_user_id is left unset, which in the table above gets a binding cleared as "a
    // user's not known". Here the deployment_config_id makes the difference.
    t.data.with_state([](Persisted& s) {
        s.device_credential = "bound-cred";
        s.device_id = Uuid::parse(kDeviceId);
        s.organization_name = "Acme";
        s.deployment_config_id = Uuid::parse(kDeploymentId);
    });
    ASSERT_TRUE(ensure_device_registered(t.app, t.data));
    EXPECT_TRUE(t.conductor.requests().empty());
    EXPECT_EQ(t.data.device_credential(), "bound-cred");
}

TEST(Registration, Failures) {
    {
        TestApp t;
        EXPECT_EQ(ensure_device_registered(t.app, t.data).error(), "not logged in");
        // The token is checked first and the user id second, both before anything is sent: with
        // the token alone the error moves on to the missing user id.
        t.data.with_state([](Persisted& s) { s.auth_token = "tok"; });
        EXPECT_EQ(ensure_device_registered(t.app, t.data).error(), "no user_id in persisted state");
        EXPECT_TRUE(t.conductor.requests().empty());
    }
    {
        TestApp t;
        sign_in(t.data);
        t.conductor.on("GET", kMePath, Reply::with_status(200, me_body(false)));
        EXPECT_EQ(ensure_device_registered(t.app, t.data).error(), "conductor did not surface a default_org_id");
        EXPECT_EQ(t.conductor.requests().size(), 1u) << "no registration request";
    }
    {
        // Without credential in the answer nothing is stored, yet the
        // identity used for the attempt stays pinned.
        TestApp t;
        sign_in(t.data);
        t.conductor.on("GET", kMePath, Reply::with_status(200, me_body()));
        t.conductor.on("POST", kRegisterPath, Reply::with_status(200, R"({"device":{}})"));
        EXPECT_THAT(ensure_device_registered(t.app, t.data).error(), StartsWith("decode: missing field `id`"));
        auto s = t.data.snapshot();
        EXPECT_FALSE(s.device_credential);
        // Both values are in the state although the answer could not be decoded, so storing them
        // does not depend on a successful registration. The name is the default one, as this
        // machine is given no HOSTNAME.
        EXPECT_EQ(s.machine_fingerprint, stable_fingerprint(t.machine));
        EXPECT_EQ(s.host_display_name, "My Machine");
    }
    {
        // No organisation in the answer: the old name and logo stay.
        TestApp t;
        sign_in(t.data);
        // There is a name but no credential, so this does not count as a binding and the
        // registration still runs.
        t.data.with_state([](Persisted& s) {
            s.organization_name = "Kept";
            s.organization_logo_url = "https://logo";
        });
        t.conductor.on("GET", kMePath, Reply::with_status(200, me_body()));
        t.conductor.on("POST", kRegisterPath, Reply::with_status(200, register_body("")));
        ASSERT_TRUE(ensure_device_registered(t.app, t.data));
        auto s = t.data.snapshot();
        EXPECT_EQ(s.device_credential, "dev-cred");
        EXPECT_EQ(s.organization_name, "Kept");
        EXPECT_EQ(s.organization_logo_url, "https://logo");
    }
}

TEST(Login, StoresTheLoginAndRegisters) {
    TestApp t;
    const std::string login_body = std::string(R"({"token":"new-token","user":{"id":")") + kUserId +
                                   R"(","email":"user@x.io","email_verified":true},"expires_at":"2030-01-01T00:00:00Z"})";
    t.conductor.on("POST", "/auth/login", Reply::with_status(200, login_body));
    // The registration after the login fails at its first request. The login must succeed all the
    // same, leaving only a log line.
    t.conductor.on("GET", kMePath, Reply::with_status(500, "down"));
    ov::log::Capture logs;
    auto r = login(t.app, t.data, "User@X.io", "pw");
    ASSERT_TRUE(r) << r.error();
    // The login answer has neither is_admin nor default_org_id; the page gets false and null for
    // them.
    EXPECT_EQ(*r, std::string(R"({"id":")") + kUserId +
                      R"(","email":"user@x.io","email_verified":true,"is_admin":false,"default_org_id":null})");
    // The address goes out as it was typed, capitals included; only the stored one comes from the
    // answer.
    EXPECT_EQ(t.conductor.requests()[0].body, R"({"email":"User@X.io","password":"pw"})");
    auto saved = Persisted::load(t.app).value();
    EXPECT_EQ(saved.auth_token, "new-token");
    EXPECT_EQ(saved.user_email, "user@x.io") << "the conductor's address, not the typed one";
    EXPECT_EQ(logs.count("post-login auto-register failed; start-session will retry"), 1u);
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.fields.find("new-token"), std::string::npos);
        EXPECT_EQ(line.fields.find("pw\""), std::string::npos);
    }
}

TEST(Login, FailuresKeepTheEarlierLogin) {
    // A complete user, so in the last two rows nothing but expires_at, missing or unreadable, can
    // make the decoding fail.
    const std::string user = std::string(R"({"id":")") + kUserId + R"(","email":"u","email_verified":true})";
    struct Case {
        Reply reply;
        std::string error;
    } cases[] = {
        {Reply::with_status(401, R"({"error":"invalid credentials"})"), "401 Unauthorized: invalid credentials"},
        {Reply::with_status(200, R"({"token":"x","user":)" + user + "}"), "decode: missing field `expires_at`"},
        {Reply::with_status(200, R"({"token":"x","user":)" + user + R"(,"expires_at":"soon"})"), "decode: invalid value"},
    };
    for (const auto& c : cases) {
        TestApp t;
        t.data.with_state([](Persisted& s) { s.auth_token = "earlier"; });
        t.conductor.on("POST", "/auth/login", c.reply);
        EXPECT_THAT(login(t.app, t.data, "a", "b").error(), StartsWith(c.error));
        // In those two rows the answer did carry a token, "x". It must not replace the earlier
        // one, so nothing is stored until the whole answer has been decoded.
        EXPECT_EQ(t.data.auth_token(), "earlier");
    }
    {
        // A login whose save fails: the error, no registration, yet the
        // token is in force for the rest of the run.
        TestApp t;
        // A regular file stands where a parent folder is needed, so creating "cfg" beneath it
        // fails whatever rights the test runs with.
        testing::write_text(t.dir.path() / "file", "x");
        t.app.config_dir = t.dir.path() / "file" / "cfg";
        t.conductor.on("POST", "/auth/login",
                       Reply::with_status(200, R"({"token":"fresh","user":)" + user + R"(,"expires_at":"2030-01-01T00:00:00Z"})"));
        EXPECT_THAT(login(t.app, t.data, "a", "b").error(), StartsWith("failed to save state: mkdir "));
        EXPECT_EQ(t.data.auth_token(), "fresh");
        // The one request is the login itself.
        EXPECT_EQ(t.conductor.requests().size(), 1u);
    }
}

}  // namespace
}  // namespace ov::host_lib
