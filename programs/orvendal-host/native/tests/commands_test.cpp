/*
 * Runs host commands against a TestApp with a fake conductor, and compares the returned text, the
 * requests the conductor received and the state left in memory or on disk. invoke takes a command
 * name and its arguments as JSON text, so tests that use it cover argument checking too; the
 * others call the command's function directly. Replies registered with on for the same route are
 * handed out in the order they were added. A new TestApp for each scenario keeps replies, state
 * and files from leaking into the next one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/host_lib/commands.h"
#include "test_support.h"

namespace ov::host_lib {
namespace {

using conductor_client::testing::Reply;
using ::testing::StartsWith;
using namespace testing;

const std::string kUser = std::string(R"({"id":")") + kUserId + R"(","email":"u@x.io","email_verified":false})";
// The reply in kUser lacks is_admin and default_org_id; the text returned to the caller fills them
// in as false and null.
const std::string kUserPage =
    std::string(R"({"id":")") + kUserId + R"(","email":"u@x.io","email_verified":false,"is_admin":false,"default_org_id":null})";

TEST(Commands, ArgumentsAreCheckedBeforeTheCommandRuns) {
    TestApp t;
    // error is only the start of the expected text, as the check uses StartsWith. The rows cover a
    // missing key, a wrong type, arguments that are no object, a repeated key and an unknown
    // command. A repeat at the top level is called an argument, one inside req a field.
    struct Case {
        std::string command, args, error;
    } cases[] = {
        {"login", R"({"email":"a"})", "command login missing required key password"},
        {"login", R"({"email":1,"password":"p"})", "invalid args `email` for command `login`: invalid type: integer `1`"},
        {"signup", "[1]", "invalid command arguments: invalid type: sequence"},
        {"signup", R"({"email":"a","email":"b","password":"p"})", "invalid command arguments: duplicate argument `email`"},
        {"provision_device", "{}", "command provision_device missing required key req"},
        {"provision_device", R"({"req":{"install_token":"t","fingerprint":"f"}})",
         "invalid args `req` for command `provision_device`: missing field `display_name`"},
        {"provision_device", R"({"req":{"install_token":"t","install_token":"u","fingerprint":"f","display_name":"d"}})",
         "invalid args `req` for command `provision_device`: duplicate field `install_token`"},
        {"device_request_help", R"({"req":{"message":7}})",
         "invalid args `req` for command `device_request_help`: invalid type: integer `7`"},
        {"device_post_ad_hoc_password", "{}", "command device_post_ad_hoc_password missing required key password"},
        {"no_such_command", "{}", "unknown command no_such_command"},
    };
    for (const auto& c : cases) {
        auto r = invoke(t.app, t.data, c.command, c.args);
        ASSERT_FALSE(r) << c.command << " " << c.args;
        EXPECT_THAT(r.error(), StartsWith(c.error));
    }
    // No row may reach the conductor, so one check after the loop is enough for all of them.
    EXPECT_TRUE(t.conductor.requests().empty());
}

TEST(Commands, AuthState) {
    TestApp t;
    t.app.default_conductor_url = "https://default.example";
    // Set only to show that auth_state passes it over: the answers below hold the default address
    // and then the saved one.
    t.machine.vars["OV_CONDUCTOR_URL"] = "https://env.example";
    EXPECT_EQ(invoke(t.app, t.data, "auth_state", "").value(),
              R"({"logged_in":false,"email":null,"conductor_url":"https://default.example","has_machine_credential":false})");
    // Written straight into the state, past the trimming in set_conductor_url, so the answer below
    // must show the slash unchanged.
    t.data.with_state([](Persisted& s) {
        s.device_credential = "c";
        s.conductor_url = "https://held.example/";
    });
    EXPECT_EQ(invoke(t.app, t.data, "auth_state", "{}").value(),
              R"({"logged_in":false,"email":null,"conductor_url":"https://held.example/","has_machine_credential":true})");
}

TEST(Commands, SignupStoresNothing) {
    TestApp t;
    // The first call gets the 201 and the second the 409.
    t.conductor.on("POST", "/auth/signup", Reply::with_status(201, kUser));
    t.conductor.on("POST", "/auth/signup", Reply::with_status(409, R"({"error":"email taken"})"));
    EXPECT_EQ(invoke(t.app, t.data, "signup", R"({"email":" Up@X.io ","password":"pw"})").value(), kUserPage);
    // The e-mail address goes out as typed, with its blanks and capitals; nothing is tidied on the
    // way.
    EXPECT_EQ(t.conductor.requests()[0].body, R"({"email":" Up@X.io ","password":"pw"})");
    EXPECT_FALSE(t.conductor.requests()[0].header("Authorization"));
    EXPECT_EQ(signup(t.app, t.data, "a", "b").error(), "409 Conflict: email taken");
    // Signing up does not log in: after one success and one refusal the record still equals a
    // fresh one.
    EXPECT_EQ(t.data.snapshot(), Persisted{});
    EXPECT_FALSE(std::filesystem::exists(t.state_file()));
}

TEST(Commands, LogoutClearsFirstThenTellsTheConductor) {
    {
        TestApp t;
        t.data.with_state([](Persisted& s) {
            s.auth_token = "old-token";
            s.user_email = "u@x.io";
            s.user_id = Uuid::parse(kUserId);
            s.device_credential = "dev";
        });
        t.conductor.on("POST", "/auth/logout", Reply::with_status(500, "down"));
        EXPECT_EQ(logout(t.app, t.data).value(), "null") << "a refused logout is still a logout";
        auto reqs = t.conductor.requests();
        ASSERT_EQ(reqs.size(), 1u);
        // The whole head is compared, so an extra header would fail here too. The old token in it
        // shows that it was kept aside before the state was cleared.
        EXPECT_EQ(reqs[0].head, "POST /auth/logout HTTP/1.1\r\nHost: " + t.conductor.host() +
                                    "\r\nContent-Length: 0\r\nAuthorization: Bearer old-token\r\n\r\n");
        // Read back from the file, so this proves the cleared login was saved and not just dropped
        // from memory.
        auto saved = Persisted::load(t.app).value();
        EXPECT_FALSE(saved.auth_token);
        EXPECT_FALSE(saved.user_email);
        EXPECT_FALSE(saved.user_id);
        EXPECT_EQ(t.data.device_credential(), "dev") << "the device stays enrolled";
    }
    {
        TestApp t;
        t.data.with_state([](Persisted& s) { s.auth_token = "t"; });
        // Nobody listens at this address, so the call fails without any HTTP status, unlike the
        // 500 above.
        t.data.with_state([](Persisted& s) { s.conductor_url = "http://127.0.0.1:1"; });
        EXPECT_EQ(logout(t.app, t.data).value(), "null") << "an unreachable conductor is ignored";
        EXPECT_FALSE(t.data.auth_token());
    }
    {
        TestApp t;
        EXPECT_EQ(logout(t.app, t.data).value(), "null");
        // Without a token there is no login to end at the conductor, but the state is saved all
        // the same.
        EXPECT_TRUE(t.conductor.requests().empty());
        EXPECT_TRUE(std::filesystem::exists(t.state_file()));
    }
    {
        TestApp t;
        t.data.with_state([](Persisted& s) { s.auth_token = "t"; });
        // With no configuration folder state_path fails, and the save with it. The login in memory
        // is gone by then, so the error does not mean that the user is still logged in.
        t.app.config_dir.reset();
        EXPECT_THAT(logout(t.app, t.data).error(), StartsWith("failed to save state: "));
        EXPECT_FALSE(t.data.auth_token());
        EXPECT_TRUE(t.conductor.requests().empty()) << "no conductor call after a failed save";
    }
}

TEST(Commands, ListMyDevices) {
    const std::string me_with_org =
        std::string(R"({"id":")") + kUserId + R"(","email":"u","email_verified":true,"default_org_id":")" + kOrgId + "\"}";
    const std::string list_path = std::string("/api/v1/orgs/") + kOrgId + "/devices";
    {
        TestApp t;
        EXPECT_EQ(list_my_devices(t.app, t.data).error(), "not logged in");
        EXPECT_TRUE(t.conductor.requests().empty());
    }
    {
        TestApp t;
        t.data.with_state([](Persisted& s) { s.auth_token = "tok"; });
        // kUser names no default organisation, so there is no device list to ask for and the
        // answer is an empty one.
        t.conductor.on("GET", "/api/v1/me", Reply::with_status(200, kUser));
        EXPECT_EQ(list_my_devices(t.app, t.data).value(), "[]");
        EXPECT_EQ(t.conductor.requests().size(), 1u) << "only /api/v1/me without an organisation";
    }
    {
        TestApp t;
        t.data.with_state([](Persisted& s) { s.auth_token = "tok"; });
        t.conductor.on("GET", "/api/v1/me", Reply::with_status(200, me_with_org));
        // The list route answers the first call with an empty list and the second with a 500.
        t.conductor.on("GET", list_path, Reply::with_status(200, "[]"));
        t.conductor.on("GET", list_path, Reply::with_status(500, "boom", "text/plain"));
        EXPECT_EQ(list_my_devices(t.app, t.data).value(), "[]");
        EXPECT_EQ(list_my_devices(t.app, t.data).error(), "500 Internal Server Error: boom");
        // Request 0 asks for the user and request 1 for the list, which has to carry the login
        // token as well.
        EXPECT_EQ(t.conductor.requests()[1].header("Authorization"), "Bearer tok");
        EXPECT_EQ(t.data.auth_token(), "tok") << "a refusal keeps the login";
    }
    {
        TestApp t;
        t.data.with_state([](Persisted& s) { s.auth_token = "tok"; });
        t.conductor.on("GET", "/api/v1/me", Reply::with_status(401, R"({"error":"expired"})"));
        // From a JSON body only the text under "error" goes into the message; the plain body
        // "boom" above is used whole.
        EXPECT_EQ(list_my_devices(t.app, t.data).error(), "401 Unauthorized: expired");
    }
}

TEST(Commands, DeviceStateAndClearDevice) {
    TestApp t;
    t.data.with_state([](Persisted& s) {
        s.device_credential = "c";
        s.device_id = Uuid::parse(kDeviceId);
        s.device_public_id_raw = "123456789";
        s.host_display_name = "Mac";
        s.organization_id = Uuid::parse(kOrgId);
        s.organization_name = "Acme";
        s.deployment_config_id = Uuid::parse(kDeploymentId);
        s.auth_token = "stays";
    });
    auto before = invoke(t.app, t.data, "device_state", "{}").value();
    EXPECT_THAT(before, StartsWith(R"({"provisioned":true,"configured":true,)"));
    EXPECT_EQ(invoke(t.app, t.data, "clear_device", "{}").value(), "null");
    // Of the device fields only the display name outlives the clearing; the ids, names and logos
    // come back as null, not left out.
    EXPECT_EQ(invoke(t.app, t.data, "device_state", "{}").value(),
              R"({"provisioned":false,"configured":false,"device_id":null,"public_id_raw":null,"public_id":null,)"
              R"("display_name":"Mac","organization_id":null,"organization_name":null,"organization_logo_url":null,)"
              R"("deployment_config_id":null,"deployment_config_name":null,"deployment_logo_url":null})");
    EXPECT_EQ(t.data.auth_token(), "stays");
    EXPECT_TRUE(std::filesystem::exists(t.state_file()));
    EXPECT_EQ(invoke(t.app, t.data, "clear_device", "{}").value(), "null") << "clearing twice is fine";
    // No user id was set in this test, and the login token that is still there does not make up
    // for it.
    EXPECT_EQ(invoke(t.app, t.data, "register_machine", "{}").error(), "no user_id in persisted state");
}

}  // namespace
}  // namespace ov::host_lib
