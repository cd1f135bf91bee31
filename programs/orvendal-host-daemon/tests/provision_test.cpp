#include <sys/stat.h>

#include "ov/base/log.h"
#include "ov/host_daemon/heartbeat.h"
#include "ov/host_daemon/provision.h"
#include "ov/host_daemon/selfinit.h"
#include "ov/host_lib/fingerprint.h"
#include "test_support.h"

namespace ov::host_daemon {
namespace {

using namespace testing;

constexpr const char* kExchangeAnswer =
    R"({"device":{"id":"0b0c2c4e-5d52-4c1a-9a43-6c8f3d0e1a11","public_id":"123-456-789","public_id_raw":"123456789",)"
    R"("display_name":"x"},"deployment":{"id":"2b0c2c4e-5d52-4c1a-9a43-6c8f3d0e1a11","name":"Dep"},)"
    R"("organization":{"id":"1b0c2c4e-5d52-4c1a-9a43-6c8f3d0e1a11","name":"Org","logo_url":"https://logo"},)"
    R"("credential":"CRED"})";

TEST(Provision, DisplayNameRule) {
    struct Case {
        std::optional<std::string> computer;
        std::optional<std::string> hostname;
        std::string expected;
    };
    const Case cases[] = {
        {"  Office Mac\n", "h", "Office Mac"},
        {" \n", " host-1 ", " host-1 "},
        {std::nullopt, "host-2", "host-2"},
        {std::nullopt, "  ", "Orvendal Host"},
        {std::nullopt, "\xFF", "Orvendal Host"},
        {std::nullopt, std::nullopt, "Orvendal Host"},
    };
    for (const auto& c : cases) {
        FakeMachine m;
        m.name = c.computer;
        if (c.hostname) m.vars["HOSTNAME"] = *c.hostname;
        EXPECT_EQ(provision::display_name(m), c.expected);
    }
}

TEST(Provision, FingerprintIsTheHashOfTheHardwareUuidElseOfTheName) {
    FakeMachine m;
    EXPECT_EQ(provision::stable_fingerprint(m), host_lib::sha256_hex("4C4C4544-0042-3510-8052-B4C04F4E3732"));
    m.uuid = fail("no uuid");
    ov::log::Capture logs;
    const auto fallback = provision::stable_fingerprint(m);
    EXPECT_EQ(fallback, host_lib::sha256_hex("ovhost:Test Mac"));
    EXPECT_EQ(fallback, provision::stable_fingerprint(m));
    EXPECT_EQ(fallback.size(), 64u);
    EXPECT_EQ(logs.count("machine-uid unavailable; using hostname-derived fingerprint"), 2u);
}

TEST(Provision, BootstrapDoesNothingWithACredentialOrWithoutAnInstallFile) {
    TestEnv t;
    ov::log::Capture logs;
    auto none = provision::maybe_bootstrap(t.env);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(*none);

    t.write_state(R"({"device_credential":"C"})");
    write_text(t.dir.path() / "install.json", "not json");  // never read
    auto held = provision::maybe_bootstrap(t.env);
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(*held);
    EXPECT_TRUE(t.conductor.requests().empty());
    EXPECT_EQ(logs.count("install.json exchange failed; daemon idles until re-provisioned"), 0u);
}

TEST(Provision, BootstrapExchangesTheTokenAndStoresTheAnswer) {
    TestEnv t;
    t.conductor.on("POST", "/api/v1/install/exchange", Reply::with_status(200, kExchangeAnswer));
    t.write_state(R"({"pairing_password":"keepme","applied_policy_hash":"old","device_credential":null})");
    write_text(t.dir.path() / "install.json",
               R"({"extra":1,"install_token":"TOK","conductor_url":")" + t.conductor.url() + R"(//"})");
    ov::log::Capture logs;
    auto done = provision::maybe_bootstrap(t.env);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_TRUE(*done);

    auto requests = t.conductor.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/v1/install/exchange");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
    EXPECT_EQ(requests[0].body, R"({"install_token":"TOK","fingerprint":")" +
                                    provision::stable_fingerprint(t.machine) +
                                    R"(","display_name":"Test Mac","platform":"macos"})");

    DaemonState expected;
    expected.conductor_url = t.conductor.url();
    expected.device_credential = "CRED";
    expected.pairing_password = "keepme";
    expected.device_id = "0b0c2c4e-5d52-4c1a-9a43-6c8f3d0e1a11";
    expected.device_public_id = "123-456-789";
    expected.device_public_id_raw = "123456789";
    expected.organization_id = "1b0c2c4e-5d52-4c1a-9a43-6c8f3d0e1a11";
    expected.organization_name = "Org";
    expected.deployment_id = "2b0c2c4e-5d52-4c1a-9a43-6c8f3d0e1a11";
    expected.deployment_name = "Dep";
    expected.organization_logo_url = "https://logo";
    EXPECT_EQ(t.state(), expected);
    EXPECT_EQ(logs.count("install-token exchange complete — daemon is now provisioned"), 1u);
}

TEST(Provision, BootstrapWithoutConductorUrlUsesTheStatesRule) {
    TestEnv t;  // the default endpoint is the fake conductor
    t.conductor.on("POST", "/api/v1/install/exchange", Reply::with_status(200, kExchangeAnswer));
    write_text(t.dir.path() / "install.json", R"({"install_token":"TOK"})");
    ASSERT_TRUE(*provision::maybe_bootstrap(t.env));
    EXPECT_EQ(t.state().conductor_url, t.conductor.url());
}

TEST(Provision, BootstrapFailures) {
    struct Case {
        std::string install;
        std::optional<std::string> reply;  // the conductor's answer, if asked
        bool is_error;                     // else false after the warning
        std::string text;                  // in the error or the warning
    };
    const Case cases[] = {
        {R"({"conductor_url":"x"})", std::nullopt, true, "parse "},
        {"\xEF\xBB\xBF{\"install_token\":\"T\"}", std::nullopt, true, "parse "},
        {R"({"install_token":"T","conductor_url":""})", std::nullopt, false, "install exchange POST "},
        {R"({"install_token":"T"})", R"({"device":{},"credential":"C"})", false,
         "parse install exchange response"},
    };
    for (const auto& c : cases) {
        TestEnv t;
        if (c.reply) t.conductor.on("POST", "/api/v1/install/exchange", Reply::with_status(200, *c.reply));
        write_text(t.dir.path() / "install.json", c.install);
        ov::log::Capture logs;
        auto r = provision::maybe_bootstrap(t.env);
        if (c.is_error) {
            ASSERT_FALSE(r.has_value()) << c.install;
            EXPECT_TRUE(r.error().chain().front().starts_with(c.text)) << r.error().to_string();
        } else {
            ASSERT_TRUE(r.has_value()) << c.install;
            EXPECT_FALSE(*r);
            auto lines = logs.lines();
            bool found = false;
            for (const auto& l : lines)
                if (l.message == "install.json exchange failed; daemon idles until re-provisioned" &&
                    l.fields.find(c.text) != std::string::npos)
                    found = true;
            EXPECT_TRUE(found) << c.install;
        }
        EXPECT_FALSE(std::filesystem::exists(t.state_path())) << c.install;
    }
}

TEST(Provision, ExchangeRefusalNamesTheStatusAndBody) {
    TestEnv t;
    t.conductor.on("POST", "/api/v1/install/exchange", Reply::with_status(404, "no such token"));
    auto r = provision::exchange_install_token(t.env, t.conductor.url(), "T");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "install exchange returned 404 Not Found: no such token");
}

TEST(Provision, ExchangeReplacesAStateThatDoesNotParseButNotOneThatCannotBeRead) {
    TestEnv t;
    t.conductor.on("POST", "/api/v1/install/exchange", Reply::with_status(200, kExchangeAnswer));
    const std::string broken = R"({"pairing_password": "pw", "broken)";
    t.write_state(broken);
    ASSERT_TRUE(provision::exchange_install_token(t.env, t.conductor.url(), "T").has_value());
    EXPECT_EQ(t.state().device_credential, "CRED");
    EXPECT_FALSE(t.state().pairing_password.has_value());
    // What it held is kept beside the new state.
    auto kept = kept_copies(t.dir.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept[0]), broken);

    // A folder in its place is moved aside with what it holds.
    TestEnv u;
    u.conductor.on("POST", "/api/v1/install/exchange", Reply::with_status(200, kExchangeAnswer));
    std::filesystem::create_directory(u.state_path());
    write_text(u.state_path() / "inner", "kept");
    ASSERT_TRUE(provision::exchange_install_token(u.env, u.conductor.url(), "T").has_value());
    EXPECT_EQ(u.state().device_credential, "CRED");
    kept = kept_copies(u.dir.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept[0] / "inner"), "kept");

    // A file that cannot be opened at all may hold a credential: the
    // exchange fails rather than write over it.
    TestEnv v;
    v.conductor.on("POST", "/api/v1/install/exchange", Reply::with_status(200, kExchangeAnswer));
    LocalSocket in_the_way(v.state_path());
    auto r = provision::exchange_install_token(v.env, v.conductor.url(), "T");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain().front(), "save state after install exchange");
    struct stat st{};
    ASSERT_EQ(::lstat(v.state_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_FALSE(std::filesystem::exists(v.dir.path() / "state.json.tmp"));
}

TEST(Provision, ADamagedOrForeignStateFileLendsTheDaemonNothing) {
    struct Case {
        const char* name;
        bool truncated;
        bool directory;
        uid_t owner;
        mode_t mode;
        std::string_view line;  // the one line about it
    };
    const Case cases[] = {
        {"truncated", true, false, 0, 0600, kUnreadableLine},
        {"directory", false, true, 0, 0700, kUnreadableLine},
        {"another user's", false, false, 54321, 0666, kUntrustedLine},
        {"group-writable", false, false, 0, 0660, kUntrustedLine},
        {"world-writable", false, false, 0, 0666, kUntrustedLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnv t;
        // The file names a conductor of its own, which must never hear from
        // the daemon; the install file names the real one.
        FakeConductor foreign;
        foreign.on("POST", "/api/v1/devices/self/heartbeat", Reply::with_status(200, "{}"));
        foreign.on("POST", "/api/v1/devices/self/relay-connect", Reply::with_status(503, ""));
        t.conductor.on("POST", "/api/v1/install/exchange", Reply::with_status(200, kExchangeAnswer));
        t.conductor.on("POST", "/api/v1/devices/self/heartbeat", Reply::with_status(200, "{}"));
        std::string text = R"({"device_credential": "FOREIGN", "conductor_url": ")" + foreign.url() + R"("})";
        if (c.truncated) text.resize(text.size() - 3);
        const auto path = t.state_path();
        if (c.directory) {
            std::filesystem::create_directory(path);
            write_text(path / "state.json", text);
        } else {
            write_text(path, text);
        }
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0) << "the tests run as root";
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        write_text(t.dir.path() / "install.json",
                   R"({"install_token":"TOK","conductor_url":")" + t.conductor.url() + R"("})");
        ov::log::Capture logs;

        // The start-up's bootstrap meets the file first and gives up for this
        // start; the beat and the self-initialisation after it find nothing.
        auto first = provision::maybe_bootstrap(t.env);
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error().chain().front(), "load state");
        EXPECT_TRUE(heartbeat::beat_once(t.env).has_value());
        EXPECT_FALSE(selfinit::try_self_init(t.env).has_value());
        EXPECT_TRUE(t.conductor.requests().empty());

        // The next bootstrap provisions from the install file, and the beats
        // go to its conductor with its credential.
        auto again = provision::maybe_bootstrap(t.env);
        ASSERT_TRUE(again.has_value()) << again.error().to_string();
        EXPECT_TRUE(*again);
        ASSERT_TRUE(heartbeat::beat_once(t.env).has_value());
        auto requests = t.conductor.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].target, "/api/v1/install/exchange");
        EXPECT_EQ(requests[1].target, "/api/v1/devices/self/heartbeat");
        EXPECT_EQ(requests[1].header("Authorization"), "Bearer CRED");
        EXPECT_EQ(t.state().conductor_url, t.conductor.url());

        EXPECT_TRUE(foreign.requests().empty()) << foreign.requests()[0].target;
        EXPECT_EQ(lines_with(logs, c.line).size(), 1u);
        const auto kept = kept_copies(t.dir.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_text(c.directory ? kept[0] / "state.json" : kept[0]), text);
    }
}

}  // namespace
}  // namespace ov::host_daemon
