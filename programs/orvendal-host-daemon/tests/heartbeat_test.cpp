#include <asio/co_spawn.hpp>

#include "ov/async/task.h"
#include "ov/base/log.h"
#include "ov/host_daemon/heartbeat.h"
#include "test_support.h"

namespace ov::host_daemon {
namespace {

using namespace testing;

constexpr const char* kBeat = "/api/v1/devices/self/heartbeat";
constexpr const char* kExchange = "/api/v1/install/exchange";
constexpr const char* kRenewalAnswer =
    R"({"device":{"id":"0b0c2c4e-5d52-4c1a-9a43-6c8f3d0e1a11","public_id":"1","public_id_raw":"1",)"
    R"("display_name":"x"},"deployment":{"id":"2b0c2c4e-5d52-4c1a-9a43-6c8f3d0e1a11","name":"D"},)"
    R"("organization":{"id":"1b0c2c4e-5d52-4c1a-9a43-6c8f3d0e1a11","name":"O"},"credential":"NEW"})";

TEST(Heartbeat, NoCredentialSendsNothing) {
    TestEnv t;
    t.write_state(R"({"conductor_url":"http://127.0.0.1:1"})");
    EXPECT_TRUE(heartbeat::beat_once(t.env).has_value());
    EXPECT_TRUE(t.conductor.requests().empty());
}

TEST(Heartbeat, BodyAndAuthorisation) {
    for (bool with_hash : {false, true}) {
        TestEnv t;
        t.conductor.on("POST", kBeat, Reply::with_status(200, "{}"));
        t.write_state(with_hash ? R"({"device_credential":"C1","applied_policy_hash":"ph"})"
                                : R"({"device_credential":"C1"})");
        ASSERT_TRUE(heartbeat::beat_once(t.env).has_value());
        auto requests = t.conductor.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer C1");
        EXPECT_EQ(requests[0].body, with_hash ? R"({"applied_policy_hash":"ph","host_version":"0.6.2"})"
                                              : R"({"host_version":"0.6.2"})");
    }
}

TEST(Heartbeat, FailuresOtherThan401KeepTheState) {
    const Reply replies[] = {Reply::with_status(403, R"({"error":"no"})"), Reply::with_status(500, ""),
                             Reply::with_status(200, "not json"), Reply::with_status(200, R"({"update_mode":1})")};
    for (const auto& reply : replies) {
        TestEnv t;
        t.conductor.on("POST", kBeat, reply);
        t.write_state(R"({"device_credential":"C1"})");
        const auto before = read_text(t.state_path());
        EXPECT_FALSE(heartbeat::beat_once(t.env).has_value()) << reply.raw;
        EXPECT_EQ(read_text(t.state_path()), before);
    }
}

TEST(Heartbeat, Rejected401WithoutInstallFileRemovesOnlyTheCredential) {
    TestEnv t;
    t.conductor.on("POST", kBeat, Reply::with_status(401, R"({"error":"revoked"})"));
    t.write_state(R"({"device_credential":"C1","pairing_password":"pw","organization_name":"O"})");
    ov::log::Capture logs;
    EXPECT_TRUE(heartbeat::beat_once(t.env).has_value());
    auto s = t.state();
    EXPECT_FALSE(s.device_credential.has_value());
    EXPECT_EQ(s.pairing_password, "pw");
    EXPECT_EQ(s.organization_name, "O");
    EXPECT_EQ(logs.count("heartbeat 401 — credential rejected; attempting re-provision"), 1u);
    EXPECT_EQ(logs.count("no install.json to re-provision from; staying idle"), 1u);
    // Later beats send nothing.
    EXPECT_TRUE(heartbeat::beat_once(t.env).has_value());
    EXPECT_EQ(t.conductor.requests().size(), 1u);
}

TEST(Heartbeat, Rejected401ReprovisionsFromTheInstallFile) {
    TestEnv t;
    t.conductor.on("POST", kBeat, Reply::with_status(401, ""));
    t.conductor.on("POST", kExchange, Reply::with_status(200, kRenewalAnswer));
    t.write_state(R"({"device_credential":"C1","pairing_password":"pw"})");
    write_text(t.dir.path() / "install.json", R"({"install_token":"T"})");
    ov::log::Capture logs;
    EXPECT_TRUE(heartbeat::beat_once(t.env).has_value());
    EXPECT_EQ(t.state().device_credential, "NEW");
    EXPECT_EQ(t.state().pairing_password, "pw");
    EXPECT_EQ(logs.count("re-provisioned after 401"), 1u);
}

TEST(Heartbeat, Rejected401KeepsACredentialStoredMeanwhile) {
    TestEnv t;
    t.conductor.on("POST", kBeat, Reply::with_status(401, "").after(400ms));
    t.write_state(R"({"device_credential":"OLD"})");
    std::jthread other([&t] {
        ASSERT_TRUE(t.conductor.wait_for_requests(1, 5s));
        ASSERT_TRUE(t.store
                        .update([](DaemonState& s) {
                            s.device_credential = "NEWER";
                            return true;
                        })
                        .has_value());
    });
    EXPECT_TRUE(heartbeat::beat_once(t.env).has_value());
    other.join();
    EXPECT_EQ(t.state().device_credential, "NEWER");
}

// A period of a second in the two below: "at once" and "a period later" then
// stay far apart however late a loaded machine runs the beats.
constexpr auto kLongPeriod = 1s;
// A guard against a hang, no measure.
constexpr auto kPatience = 30s;

TEST(Heartbeat, FirstBeatAtOnceThenOnePerPeriod) {
    TestEnv t;
    t.env.periods.heartbeat = kLongPeriod;
    t.conductor.on("POST", kBeat, Reply::with_status(200, "{}"));
    t.write_state(R"({"device_credential":"C1"})");
    Runtime& rt = t.rt;
    const auto start = std::chrono::steady_clock::now();
    auto task = rt.spawn(heartbeat::run(t.env));
    ASSERT_TRUE(t.conductor.wait_for_requests(1, kPatience));
    EXPECT_LT(std::chrono::steady_clock::now() - start, t.env.periods.heartbeat);  // not a period later
    ASSERT_TRUE(t.conductor.wait_for_requests(3, kPatience));
    const auto third = std::chrono::steady_clock::now() - start;
    task.abort();
    // Lower bound exact, upper bound loose: a busy machine may run late.
    EXPECT_GE(third, 2 * t.env.periods.heartbeat - 20ms);
    EXPECT_LT(third, 2 * t.env.periods.heartbeat + 1s);
}

TEST(Heartbeat, ALongBeatIsFollowedAtOnceByTheNext) {
    TestEnv t;
    t.env.periods.heartbeat = kLongPeriod;
    // The first answer takes longer than a period, the others none.
    constexpr auto kLongAnswer = kLongPeriod + 750ms;
    t.conductor.on("POST", kBeat, Reply::with_status(200, "{}").after(kLongAnswer));
    t.conductor.on("POST", kBeat, Reply::with_status(200, "{}"));
    t.write_state(R"({"device_credential":"C1"})");
    Runtime& rt = t.rt;
    const auto start = std::chrono::steady_clock::now();
    auto task = rt.spawn(heartbeat::run(t.env));
    ASSERT_TRUE(t.conductor.wait_for_requests(2, kPatience));
    const auto second = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(t.conductor.wait_for_requests(3, kPatience));
    const auto third = std::chrono::steady_clock::now() - start;
    task.abort();
    EXPECT_LT(second, kLongAnswer + t.env.periods.heartbeat - 20ms);  // at once, not a period later
    // The second beat starts no sooner than the long answer ends, and the
    // third a whole period after the second starts. (Measured from the
    // stamp: when this thread sees the second request is later than its
    // start by however long a loaded machine takes to say so.)
    EXPECT_GE(third, kLongAnswer + t.env.periods.heartbeat);
}

}  // namespace
}  // namespace ov::host_daemon
