#include "ov/base/log.h"
#include "ov/host_daemon/selfinit.h"
#include "ov/host_engine/password.h"
#include "test_support.h"

namespace ov::host_daemon {
namespace {

using namespace testing;

constexpr const char* kConnect = "/api/v1/devices/self/relay-connect";

std::string ticket(std::string extra = "") {
    return R"({"relay_addr":"relay.example:4433","ticket":"t","expires_at":"2030-01-01T00:00:00Z")" + extra + "}";
}

TEST(SelfInit, NoCredentialNoRequestNoPlan) {
    TestEnv t;
    EXPECT_FALSE(selfinit::try_self_init(t.env).has_value());
    t.write_state(R"({"pairing_password":"x"})");
    EXPECT_FALSE(selfinit::try_self_init(t.env).has_value());
    EXPECT_TRUE(t.conductor.requests().empty());
}

TEST(SelfInit, MintsThePasswordOnceAndKeepsIt) {
    TestEnv t;
    t.conductor.on("POST", kConnect, Reply::with_status(200, ticket()));
    t.write_state(R"({"device_credential":"C","pairing_password":"   "})");
    ov::log::Capture logs;
    auto first = selfinit::try_self_init(t.env);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->password.size(), 8u);
    EXPECT_EQ(first->password.find_first_not_of("abcdefghjkmnpqrstuvwxyz23456789"), std::string::npos);
    EXPECT_EQ(t.state().pairing_password, first->password);
    EXPECT_EQ(logs.count("self-init: minted + persisted initial pairing password"), 1u);
    EXPECT_EQ(logs.count("daemon state saved"), 1u);

    auto second = selfinit::try_self_init(t.env);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->password, first->password);
    EXPECT_EQ(logs.count("daemon state saved"), 1u);  // nothing changed: nothing written

    auto requests = t.conductor.requests();
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer C");
    EXPECT_EQ(requests[0].body, R"({"region_hint":null})");
}

TEST(SelfInit, StoredPasswordIsUsedUntrimmed) {
    TestEnv t;
    t.conductor.on("POST", kConnect, Reply::with_status(200, ticket()));
    t.write_state(R"({"device_credential":"C","pairing_password":" pw "})");
    EXPECT_EQ(selfinit::try_self_init(t.env)->password, " pw ");
}

TEST(SelfInit, PlanFieldsFromTheTicketAndTheState) {
    TestEnv t;
    t.conductor.on("POST", kConnect,
                   Reply::with_status(200, ticket(R"(,"relay":{"display_name":"R","region":"eu","tls_fingerprint":"ab"},)"
                                                  R"("code_mode_access":"open","allow_audio":false,)"
                                                  R"("allow_clipboard":false,"lock_host_on_disconnect":true,)"
                                                  R"("policy_hash":"P2","policy_name":"Strict")")));
    t.write_state(R"({"device_credential":"C","pairing_password":"pw","device_public_id_raw":"123-456-789",)"
                  R"("device_id":"0B0C2C4E-5D52-4C1A-9A43-6C8F3D0E1A11","applied_policy_hash":"P1"})");
    auto plan = selfinit::try_self_init(t.env);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->relay_addr, "relay.example:4433");
    EXPECT_EQ(plan->password, "pw");
    EXPECT_EQ(plan->relay_tls_fingerprint, "ab");
    EXPECT_EQ(plan->desired_code, "123456789");
    EXPECT_EQ(plan->code_mode_access, "open");
    ASSERT_TRUE(plan->owner_device_id.has_value());
    EXPECT_EQ(plan->owner_device_id->to_string(), "0b0c2c4e-5d52-4c1a-9a43-6c8f3d0e1a11");
    EXPECT_EQ(plan->allow_audio, false);
    EXPECT_FALSE(plan->show_remote_cursor.has_value());
    EXPECT_EQ(plan->lock_host_on_disconnect, true);
    EXPECT_EQ(plan->allow_clipboard, false);  // the engine enforces it
    EXPECT_EQ(t.state().applied_policy_hash, "P2");
}

TEST(SelfInit, PolicyHashRemovedWhenTheTicketHasNoneAndNoFingerprintWithoutRelay) {
    TestEnv t;
    t.conductor.on("POST", kConnect, Reply::with_status(200, ticket()));
    t.write_state(R"({"device_credential":"C","pairing_password":"pw","applied_policy_hash":"P1",)"
                  R"("device_id":"not-a-uuid","device_public_id_raw":"12345678"})");
    ov::log::Capture logs;
    auto plan = selfinit::try_self_init(t.env);
    ASSERT_TRUE(plan.has_value());
    EXPECT_FALSE(plan->relay_tls_fingerprint.has_value());
    EXPECT_FALSE(plan->desired_code.has_value());
    EXPECT_FALSE(plan->owner_device_id.has_value());
    EXPECT_FALSE(t.state().applied_policy_hash.has_value());
    bool logged = false;
    for (const auto& l : logs.lines())
        if (l.message == "self-init: built session plan (no orvendal-host present)")
            logged = l.fields.find("has_owner_device_id=false") != std::string::npos &&
                     l.fields.find("pw") == std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(SelfInit, DesiredCodeNeedsExactlyNineDigits) {
    EXPECT_EQ(selfinit::desired_code_from("123-456-789"), "123456789");
    EXPECT_EQ(selfinit::desired_code_from("123 456 789"), "123456789");
    EXPECT_FALSE(selfinit::desired_code_from("12345678").has_value());
    EXPECT_FALSE(selfinit::desired_code_from("1234567890").has_value());
    EXPECT_FALSE(selfinit::desired_code_from(std::nullopt).has_value());
}

TEST(SelfInit, ConductorRefusalGivesNoPlanAndWritesNothing) {
    TestEnv t;
    t.conductor.on("POST", kConnect, Reply::with_status(503, ""));
    t.write_state(R"({"device_credential":"C"})");
    ov::log::Capture logs;
    EXPECT_FALSE(selfinit::try_self_init(t.env).has_value());
    EXPECT_EQ(logs.count("self-init: device_relay_connect failed; will retry"), 1u);
    EXPECT_FALSE(t.state().pairing_password.has_value());
}

TEST(SelfInit, PasswordsAreDrawnFromTheWholeAlphabet) {
    std::string seen;
    for (int i = 0; i < 200; ++i)
        for (char c : host_engine::generate_password())
            if (seen.find(c) == std::string::npos) seen += c;
    EXPECT_EQ(seen.size(), 31u);
}

}  // namespace
}  // namespace ov::host_daemon
