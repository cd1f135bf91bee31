/*
 * Tests how a device gets its credential and what it does with it: choosing the conductor address,
 * finding the deployment file, trading an install token for a binding, and the help and password
 * calls that the binding allows. A TestApp supplies the folders, the environment variables, a fake
 * conductor and a record of emitted events. exchange_body builds the good reply for tests that go
 * through the exchange, while provision writes a binding straight into memory for those that start
 * after it. Failures are checked by their full text or its beginning, so a changed wording breaks
 * these tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/base/log.h"
#include "ov/host_lib/device_cred.h"
#include "ov/host_lib/fingerprint.h"
#include "test_support.h"

namespace ov::host_lib {
namespace {

using conductor_client::testing::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;

const std::string kExchangePath = "/api/v1/install/exchange";

std::string exchange_body(const std::string& deployment_logo = "") {
    return std::string(R"({"device":{"id":")") + kDeviceId +
           R"(","display_name":"Conductor Name","public_id":"123-456-789","public_id_raw":"123456789","x":1},)"
           R"("deployment":{"id":")" + kDeploymentId + R"(","name":"Fleet")" + deployment_logo + R"(},)"
           R"("organization":{"id":")" + kOrgId + R"(","name":"Acme","logo_url":"https://acme/logo.png"},)"
           R"("credential":"dev-secret","extra":[1,2]})";
}

// Sets just the credential, the device id and the organisation id, the last two of which form the
// request paths. There is no deployment id, so a test that needs one adds it itself.
void provision(AppData& data) {
    data.with_state([](Persisted& s) {
        s.device_credential = "dev-secret";
        s.device_id = Uuid::parse(kDeviceId);
        s.organization_id = Uuid::parse(kOrgId);
    });
}

TEST(DeviceCred, ConductorUrlRule) {
    TestApp t;
    t.app.default_conductor_url = "https://default.example";
    Persisted s;
    EXPECT_EQ(device_cred::conductor_url(t.app, s), "https://default.example");
    // The two slashes show that trimming takes off every trailing one, not just the last.
    s.conductor_url = "https://state.example//";
    EXPECT_EQ(device_cred::conductor_url(t.app, s), "https://state.example");
    t.machine.vars["OV_CONDUCTOR_URL"] = "";
    EXPECT_EQ(device_cred::conductor_url(t.app, s), "https://state.example") << "an empty variable is skipped";
    t.machine.vars["OV_CONDUCTOR_URL"] = "https://env.example//";
    EXPECT_EQ(device_cred::conductor_url(t.app, s), "https://env.example");
    // This value is not empty, so it is chosen ahead of the saved address and only then trimmed to
    // nothing. The order matters: trimming first would make it count as unset.
    t.machine.vars["OV_CONDUCTOR_URL"] = "//";
    EXPECT_EQ(device_cred::conductor_url(t.app, s), "");
}

TEST(DeviceCred, DeploymentFileCandidates) {
    TestApp t;
    auto system_file = t.app.system_support_dir / "orvendal.config.json";
    auto config_file = *t.app.config_dir / "orvendal.config.json";
    auto env_file = t.dir.path() / "env.json";
    ov::log::Capture logs;
    EXPECT_FALSE(device_cred::load_sidecar(t.app));
    EXPECT_TRUE(logs.lines().empty()) << "missing files are skipped silently";

    // The files are added from the last place to the first: the one named by the variable, then
    // the configuration folder, then the system folder. Each new file is tried ahead of those
    // already there, which proves the order without removing any.
    write_text(env_file, R"({"install_token":"env"})");
    t.machine.vars["OV_SIDECAR_CONFIG"] = env_file.string();
    EXPECT_EQ(device_cred::load_sidecar(t.app)->first, env_file);

    // A null display_name is accepted and does not make the file invalid.
    write_text(config_file, R"({"install_token":"cfg","display_name":null})");
    EXPECT_EQ(device_cred::load_sidecar(t.app)->second.install_token, "cfg");

    // Each text goes into the first place searched. It must cause one warning with its reason, and
    // the file in the configuration folder must still be found. The last row shows that an array
    // is refused even when it holds nothing but strings.
    struct Bad {
        std::string text;
        std::string reason;
    } bad[] = {
        {R"({"install_token":5})", "invalid type: integer `5`, expected a string"},
        {R"({"install_token":"a","install_token":"b"})", "duplicate field `install_token`"},
        {R"({"install_token":"a"} trailing)", "trailing characters"},
        {R"(["a","b","c"])", "invalid type: sequence, expected struct SidecarConfig"},
    };
    for (const auto& b : bad) {
        write_text(system_file, b.text);
        // A new capture for each row, so that the count and the first line belong to this row
        // alone.
        ov::log::Capture one;
        auto found = device_cred::load_sidecar(t.app);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->first, config_file) << "the next candidate is used";
        ASSERT_EQ(one.count("sidecar parse failed"), 1u) << b.text;
        EXPECT_THAT(one.lines()[0].fields, HasSubstr(b.reason));
    }
    // The file has to go first, since a folder cannot be created under a name that is taken. A
    // folder fails at reading, before any parsing, and so gives a different warning.
    std::filesystem::remove(system_file);
    std::filesystem::create_directories(system_file);
    ov::log::Capture dir_logs;
    EXPECT_EQ(device_cred::load_sidecar(t.app)->first, config_file);
    EXPECT_EQ(dir_logs.count("sidecar read failed"), 1u) << "a folder in its place cannot be read";
}

TEST(DeviceCred, BootstrapProvisionsAndAnnouncesConfigured) {
    TestApp t;
    // The reply is registered under "/base" only, so the request has to keep the path of the
    // configured address and join it with a single slash.
    t.conductor.on("POST", "/base" + kExchangePath, Reply::with_status(200, exchange_body()));
    // The file in the configuration folder names the conductor, with a
    // trailing "/" that the request drops.
    write_text(*t.app.config_dir / "orvendal.config.json",
               R"({"install_token":" tok ","conductor_url":")" + t.conductor.url() + R"(/base/"})");
    // The file gives no display_name, so this name is sent. The name in the reply then replaces
    // it, as the check on the saved file shows.
    t.data.with_state([](Persisted& s) { s.host_display_name = "Persisted Name"; });
    ov::log::Capture logs;
    device_cred::run_bootstrap_task(t.app, t.data);

    auto reqs = t.conductor.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The token is sent with the blanks it has in the file, and the fingerprint is the one worked
    // out from the machine.
    const std::string body = R"({"install_token":" tok ","fingerprint":")" + stable_fingerprint(t.machine) +
                             R"(","display_name":"Persisted Name","platform":"macos"})";
    EXPECT_EQ(reqs[0].head, "POST /base/api/v1/install/exchange HTTP/1.1\r\nHost: " + t.conductor.host() +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n")
        << "no authorisation: the token in the body is the only proof";
    EXPECT_EQ(reqs[0].body, body);
    // Exactly one event is expected, and its payload is a JSON string, hence the inner quotes.
    EXPECT_EQ(t.events.events(), (std::vector<std::pair<std::string, std::string>>{{"host-mode-changed", "\"configured\""}}));
    auto s = t.data.snapshot();
    EXPECT_EQ(s.device_credential, "dev-secret");
    // The trailing slash is dropped for the request only; the stored address keeps it.
    EXPECT_EQ(s.conductor_url, t.conductor.url() + "/base/");
    EXPECT_EQ(s.deployment_config_name, "Fleet");
    EXPECT_FALSE(s.deployment_logo_url);
    EXPECT_EQ(s.organization_logo_url, "https://acme/logo.png");
    EXPECT_EQ(Persisted::load(t.app).value().host_display_name, "Conductor Name");
    EXPECT_EQ(logs.count("sidecar bootstrap completed"), 1u);
    // The search is for the bare letters "tok", so a log field that merely contains the word
    // "token" would fail it as well.
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.fields.find("tok"), std::string::npos) << "the install token is never logged";
        EXPECT_EQ(l.fields.find("dev-secret"), std::string::npos);
    }

    // With a credential in memory nothing more happens.
    EXPECT_EQ(device_cred::bootstrap_from_sidecar(t.app, t.data).value(), false);
    EXPECT_EQ(t.conductor.requests().size(), 1u);
}

TEST(DeviceCred, BootstrapOutcomes) {
    struct Case {
        std::string name;
        std::optional<Reply> reply;  // none: nobody listens
        std::string warning_error;   // empty: no warning
    };
    // The three rows fail at different stages: the conductor says no, its answer cannot be read,
    // or it cannot be reached at all. All of them must end in one warning, with no event and no
    // credential.
    std::vector<Case> cases = {
        {"refused", Reply::with_status(401, "bad token", "text/plain"),
         "install exchange returned 401 Unauthorized: bad token"},
        {"unparsable", Reply::with_status(200, R"({"device":null})"), "install exchange parse"},
        {"unreachable", std::nullopt, "install exchange request"},
    };
    for (const auto& c : cases) {
        TestApp t;
        std::string url = t.conductor.url();
        if (c.reply) t.conductor.on("POST", kExchangePath, *c.reply);
        else url = "http://127.0.0.1:1";
        write_text(t.app.system_support_dir / "orvendal.config.json",
                   R"({"install_token":"tok","conductor_url":")" + url + R"("})");
        ov::log::Capture logs;
        device_cred::run_bootstrap_task(t.app, t.data);
        ASSERT_EQ(logs.count("sidecar bootstrap failed"), 1u) << c.name;
        for (const auto& l : logs.lines()) {
            if (l.message != "sidecar bootstrap failed") continue;
            // The quotes on both sides make this an exact match of the field. For the unparsable
            // reply it holds just "install exchange parse", without the deeper cause.
            EXPECT_THAT(l.fields, HasSubstr("error=\"" + c.warning_error + "\"")) << c.name;
        }
        EXPECT_TRUE(t.events.events().empty());
        EXPECT_FALSE(t.data.snapshot().device_credential);
    }
    {
        // A file without a token, first in line, shadows one with a token.
        TestApp t;
        write_text(t.app.system_support_dir / "orvendal.config.json", R"({"conductor_url":"https://x"})");
        write_text(*t.app.config_dir / "orvendal.config.json", R"({"install_token":"tok"})");
        ov::log::Capture logs;
        // A missing token is no error: the result is false, and the search is not resumed. A file
        // that parses ends the search, whereas a broken one is passed over.
        EXPECT_EQ(device_cred::bootstrap_from_sidecar(t.app, t.data).value(), false);
        EXPECT_EQ(logs.count("sidecar has no install_token; skipping"), 1u);
        // The address in a file without a token is not taken over either.
        EXPECT_FALSE(t.data.snapshot().conductor_url);
        EXPECT_TRUE(t.conductor.requests().empty());
    }
    {
        // The file's URL replaces an earlier override in memory, but the
        // exchange itself follows OV_CONDUCTOR_URL.
        TestApp t;
        // A second conductor, so that the exchange can only succeed if the request goes to the
        // address in the variable; neither of the other two addresses can answer.
        conductor_client::testing::FakeConductor env_conductor;
        env_conductor.on("POST", kExchangePath, Reply::with_status(200, exchange_body()));
        t.machine.vars["OV_CONDUCTOR_URL"] = env_conductor.url() + "//";
        t.data.with_state([](Persisted& s) { s.conductor_url = "https://earlier.invalid"; });
        write_text(*t.app.config_dir / "orvendal.config.json",
                   R"({"install_token":"tok","conductor_url":"https://file.invalid"})");
        // True means that a binding was made, as opposed to the false above, where nothing was
        // done.
        EXPECT_EQ(device_cred::bootstrap_from_sidecar(t.app, t.data).value(), true);
        EXPECT_EQ(env_conductor.requests().size(), 1u);
        // The address was given with two trailing slashes, and neither may show up in the request
        // path.
        EXPECT_EQ(env_conductor.requests()[0].target, kExchangePath);
        EXPECT_EQ(t.data.snapshot().conductor_url, "https://file.invalid");
        EXPECT_THAT(env_conductor.requests()[0].body, HasSubstr(R"("display_name":"Orvendal Host")"))
            << "no name in the file or the state";
    }
    {
        // The event channel fails: a warning, the binding stands.
        TestApp t;
        // Only the announcement fails here. It comes after the binding is stored, so the
        // credential checked below must still be there.
        t.events.fail_with = "window gone";
        t.conductor.on("POST", kExchangePath, Reply::with_status(200, exchange_body()));
        write_text(*t.app.config_dir / "orvendal.config.json", R"({"install_token":"tok","display_name":"File"})");
        ov::log::Capture logs;
        device_cred::run_bootstrap_task(t.app, t.data);
        EXPECT_EQ(logs.count("emit host-mode-changed failed"), 1u);
        EXPECT_TRUE(t.data.snapshot().device_credential);
        // With a name in the file, that one is sent instead of the built-in one.
        EXPECT_THAT(t.conductor.requests()[0].body, HasSubstr(R"("display_name":"File")"));
    }
}

TEST(DeviceCred, ProvisionDevice) {
    TestApp t;
    // The saved address cannot answer, so any reply shows that the variable was followed. The
    // organisation name is there to be compared after the refusal.
    t.data.with_state([](Persisted& s) {
        s.conductor_url = "https://state.invalid";
        s.organization_name = "Previous";
    });
    t.machine.vars["OV_CONDUCTOR_URL"] = t.conductor.url() + "/";
    t.conductor.on("POST", kExchangePath, Reply::with_status(400, R"({"error":"unknown token"})"));
    t.conductor.on("POST", kExchangePath, Reply::with_status(200, exchange_body(R"(,"logo_url":"https://fleet")")));
    // The last member is the platform; left unset, it is sent as null, while the bootstrap task
    // sends "macos".
    ProvisionReq req{"tok", "page-fp", "Page Name", std::nullopt};

    // The body is quoted whole after the status, even though it is JSON with an "error" member.
    EXPECT_EQ(device_cred::provision_device(t.app, t.data, req).error(),
              R"(install exchange failed (400 Bad Request): {"error":"unknown token"})");
    EXPECT_EQ(t.data.snapshot().organization_name, "Previous") << "a refusal leaves the binding alone";

    auto view = device_cred::provision_device(t.app, t.data, req);
    ASSERT_TRUE(view) << view.error();
    // public_id is built from the raw digits, "123456789" giving "123 456 789"; the hyphenated
    // form in the reply is not used.
    EXPECT_EQ(to_json(*view),
              std::string(R"({"provisioned":true,"configured":true,"device_id":")") + kDeviceId +
                  R"(","public_id_raw":"123456789","public_id":"123 456 789","display_name":"Conductor Name",)"
                  R"("organization_id":")" + kOrgId + R"(","organization_name":"Acme",)"
                  R"("organization_logo_url":"https://acme/logo.png","deployment_config_id":")" + kDeploymentId +
                  R"(","deployment_config_name":"Fleet","deployment_logo_url":"https://fleet"})");
    auto reqs = t.conductor.requests();
    // The caller's fingerprint is sent as given and not replaced by the machine's own.
    EXPECT_EQ(reqs[0].body, R"({"install_token":"tok","fingerprint":"page-fp","display_name":"Page Name","platform":null})");

    // Members that are present are checked before missing ones are reported: {"deployment":null}
    // lacks a device too, yet the error is about the null. The last row shows that an array is
    // read as the members in order, so two elements fall one short of the three expected.
    struct Bad {
        Reply reply;
        std::string error;
    } bad[] = {
        {Reply::with_status(200, "{}"), "error decoding response body: missing field `device`"},
        {Reply::with_status(200, R"({"device":{"id":"x","display_name":"a","public_id":"b","public_id_raw":"c"}})"),
         "error decoding response body: invalid value: string \"x\", expected a UUID"},
        {Reply::with_status(200, R"({"device":{"id":")" + std::string(kDeviceId) +
                                     R"(","display_name":"a","public_id":"b","public_id_raw":"c"}})"),
         "error decoding response body: missing field `deployment`"},
        {Reply::with_status(200, std::string(R"({"deployment":null})")),
         "error decoding response body: invalid type: null, expected struct DeploymentInfo"},
        {Reply::with_status(200, std::string(R"({"deployment":[")") + kDeploymentId + R"(","n"]})"),
         "error decoding response body: invalid length 2, expected struct DeploymentInfo with 3 elements"},
    };
    for (const auto& b : bad) {
        // set is used here, not on, because the row's own reply has to answer the very next
        // request.
        t.conductor.set("POST", kExchangePath, b.reply);
        EXPECT_THAT(device_cred::provision_device(t.app, t.data, req).error(), StartsWith(b.error));
    }
    t.machine.vars["OV_CONDUCTOR_URL"] = "http://127.0.0.1:1";
    // The wording of a connection failure is left open; the test only asks that there is some
    // text.
    EXPECT_FALSE(device_cred::provision_device(t.app, t.data, req).error().empty());
}

TEST(DeviceCred, DeviceStateView) {
    // Only an id of nine bytes is split into threes; eight or ten digits stay as they are. The
    // fourth id has nine bytes too, but "é" takes up the third and fourth, so the first cut would
    // fall inside it. Its literal is written in two pieces because "def" are hex digits and would
    // otherwise be read as part of the \xA9 escape.
    struct Case {
        std::optional<std::string> raw;
        std::optional<std::string> shown;
    } ids[] = {
        {"123456789", "123 456 789"},
        {"12345678", "12345678"},
        {"1234567890", "1234567890"},
        {"ab\xC3\xA9" "defgh", "ab\xC3\xA9" "defgh"},  // a cut would split "é"
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : ids) {
        Persisted s;
        s.device_public_id_raw = c.raw;
        auto v = DeviceStateView::from_persisted(s);
        EXPECT_EQ(v.public_id, c.shown);
        EXPECT_EQ(v.public_id_raw, c.raw);
    }
    Persisted s;
    // A credential without a device id does not count as provisioned, and a deployment id does not
    // count as configured unless the device is provisioned.
    s.device_credential = "c";
    s.deployment_config_id = Uuid::parse(kDeploymentId);
    auto v = DeviceStateView::from_persisted(s);
    EXPECT_FALSE(v.provisioned) << "a credential without a device id";
    EXPECT_FALSE(v.configured);
    EXPECT_EQ(v.deployment_config_id, s.deployment_config_id) << "reported whatever provisioned says";
    // Empty fields are written as null and not left out, so a reader finds the same keys in each
    // answer.
    EXPECT_EQ(to_json(DeviceStateView::from_persisted(Persisted{})),
              R"({"provisioned":false,"configured":false,"device_id":null,"public_id_raw":null,"public_id":null,)"
              R"("display_name":null,"organization_id":null,"organization_name":null,"organization_logo_url":null,)"
              R"("deployment_config_id":null,"deployment_config_name":null,"deployment_logo_url":null})");
}

TEST(DeviceCred, HelpRequest) {
    TestApp t;
    EXPECT_EQ(device_cred::device_request_help(t.app, t.data, {}).error(), "device not provisioned");
    provision(t.data);
    const std::string path = std::string("/api/v1/orgs/") + kOrgId + "/devices/" + kDeviceId + "/support-request";
    // The blanks around the object show that the reply is handed on byte for byte, although it has
    // to be valid JSON to be accepted.
    t.conductor.on("POST", path, Reply::with_status(200, R"( {"ticket":1} )"));
    auto r = device_cred::device_request_help(t.app, t.data, {"Printer on fire"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, R"( {"ticket":1} )");
    // The second request gets the same reply again: the last one registered for a route stays in
    // force.
    t.data.with_state([](Persisted& s) { s.deployment_config_id = Uuid::parse(kDeploymentId); });
    ASSERT_TRUE(device_cred::device_request_help(t.app, t.data, {}));

    auto reqs = t.conductor.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer dev-secret");
    // Both members are always written in these requests, with null for whichever has no value.
    EXPECT_EQ(reqs[0].body, R"({"deployment_config_id":null,"message":"Printer on fire"})");
    EXPECT_EQ(reqs[1].body, std::string(R"({"deployment_config_id":")") + kDeploymentId + R"(","message":null})");

    // A success status is not enough for this call: an empty 204 fails because its body is not
    // JSON.
    struct Bad {
        Reply reply;
        std::string error;
    } bad[] = {
        {Reply::with_status(500, ""), "support request failed (500 Internal Server Error): "},
        {Reply::with_status(401, "no"), "support request failed (401 Unauthorized): no"},
        {Reply::with_status(204, ""), "error decoding response body: "},
        {Reply::with_status(200, "{oops"), "error decoding response body: "},
    };
    for (const auto& b : bad) {
        t.conductor.set("POST", path, b.reply);
        auto e = device_cred::device_request_help(t.app, t.data, {});
        ASSERT_FALSE(e);
        // Refusals are compared whole, since their text is just the status and the body. Decoding
        // errors go on with the JSON reader's own words, so only their beginning is fixed.
        if (b.error.starts_with("support")) {
            EXPECT_EQ(e.error(), b.error);
        } else {
            EXPECT_THAT(e.error(), StartsWith(b.error));
        }
    }
}

TEST(DeviceCred, AdHocPassword) {
    TestApp t;
    EXPECT_EQ(device_cred::device_post_ad_hoc_password(t.app, t.data, "pw").error(), "device not provisioned");
    // The missing binding is noticed before anything is sent.
    EXPECT_TRUE(t.conductor.requests().empty());
    provision(t.data);
    // A user token is present as well, so that the Authorization check at the end can tell which
    // of the two was sent.
    t.data.with_state([](Persisted& s) { s.auth_token = "user-token"; });
    t.machine.vars["OV_CONDUCTOR_URL"] = t.conductor.url() + "/";
    const std::string path = std::string("/api/v1/orgs/") + kOrgId + "/devices/" + kDeviceId + "/ad-hoc-password";
    // One reply for each of the three calls below. The first two show that any success will do:
    // unlike the help request, this call accepts an empty body and one that is not JSON.
    t.conductor.on("POST", path, Reply::with_status(204, ""));
    t.conductor.on("POST", path, Reply::with_status(200, "whatever"));
    t.conductor.on("POST", path, Reply::with_status(403, "not yours", "text/plain"));

    // An empty password is sent on like any other and not refused.
    EXPECT_TRUE(device_cred::device_post_ad_hoc_password(t.app, t.data, ""));
    EXPECT_TRUE(device_cred::device_post_ad_hoc_password(t.app, t.data, "Ab3$dE9!"));
    EXPECT_EQ(device_cred::device_post_ad_hoc_password(t.app, t.data, "x").error(),
              "ad-hoc password push failed (403 Forbidden): not yours");
    auto reqs = t.conductor.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, path) << "no doubled slash";
    EXPECT_EQ(reqs[0].body, R"({"password":""})");
    EXPECT_EQ(reqs[1].body, R"({"password":"Ab3$dE9!"})");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer dev-secret") << "the device credential, not the user token";
}

}  // namespace
}  // namespace ov::host_lib
