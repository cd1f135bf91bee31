/*
 * Runs the background heartbeat against a fake conductor and checks when it beats, what it sends
 * and how it ends. With a ManualClock the test itself moves the time, so a 45-second period takes
 * no real waiting. The steps then keep an order: wait for the request, wait until the heartbeat
 * sleeps on the clock, and only then advance, since time moved earlier might not count towards its
 * wait.
 */
#include <gtest/gtest.h>

#include "ov/base/log.h"
#include "ov/host_lib/heartbeat.h"
#include "test_support.h"

namespace ov::host_lib {
namespace {

using conductor_client::testing::FakeConductor;
using conductor_client::testing::Reply;
using namespace std::chrono_literals;

constexpr const char* kPath = "/api/v1/devices/self/heartbeat";

TEST(Heartbeat, FirstBeatAtOnceThenOnePerPeriod) {
    FakeConductor fake;
    fake.on("POST", kPath, Reply::with_status(200, R"({"update_mode":"weekly"})"));
    ManualClock clock;
    ov::log::Capture logs;
    // The address ends in a slash here, yet the target checked below has no doubled one.
    auto handle = spawn_device_heartbeat(fake.url() + "/", "dev-cred", clock);

    ASSERT_TRUE(fake.wait_for_requests(1, 2000ms)) << "no 45-second wait before the first beat";
    ASSERT_TRUE(clock.wait_for_sleepers(1, 2000ms));
    // 44 s and 1 s make up the 45-second period: still one request after the first step, a second
    // one after the next. The real 50 ms give a beat sent too early the time to arrive.
    clock.advance(44s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fake.requests().size(), 1u);
    clock.advance(1s);
    ASSERT_TRUE(fake.wait_for_requests(2, 2000ms));
    ASSERT_TRUE(clock.wait_for_sleepers(1, 2000ms));
    clock.advance(45s);
    ASSERT_TRUE(fake.wait_for_requests(3, 2000ms));
    handle.abort();
    handle.join();

    for (const auto& r : fake.requests()) {
        EXPECT_EQ(r.target, kPath);
        EXPECT_EQ(r.body, R"({"host_version":"0.6.2"})");
        EXPECT_EQ(r.header("Authorization"), "Bearer dev-cred");
    }
    EXPECT_EQ(logs.count("device heartbeat failed"), 0u) << "an unknown update mode is a good beat";
}

TEST(Heartbeat, FailuresAreLoggedAndBeatsGoOn) {
    struct Case {
        Reply reply;
        std::string error_part;
    } cases[] = {
        {Reply::with_status(401, R"({"error":"revoked"})"), "401 Unauthorized: revoked"},
        {Reply::with_status(200, "not json"), "decode: "},
        {Reply::with_status(200, R"({"install_pending_update":true,"install_pending_update":true})"),
         "duplicate field `install_pending_update`"},
    };
    for (const auto& c : cases) {
        FakeConductor fake;
        fake.on("POST", kPath, c.reply);
        ManualClock clock;
        ov::log::Capture logs;
        auto handle = spawn_device_heartbeat(fake.url(), "cred", clock);
        for (int beat = 1; beat <= 3; ++beat) {
            ASSERT_TRUE(fake.wait_for_requests(beat, 2000ms));
            ASSERT_TRUE(clock.wait_for_sleepers(1, 2000ms));
            clock.advance(45s);
        }
        handle.abort();
        handle.join();
        auto warnings = 0;
        for (const auto& l : logs.lines()) {
            if (l.message != "device heartbeat failed") continue;
            ++warnings;
            EXPECT_NE(l.fields.find(c.error_part), std::string::npos) << l.fields;
            EXPECT_EQ(l.fields.find("cred\""), std::string::npos);
        }
        // The advance after the third beat may let a fourth one out before the abort, so the count
        // is a lower bound.
        EXPECT_GE(warnings, 3);
    }
}

TEST(Heartbeat, AbortDuringABeatEndsQuietly) {
    FakeConductor fake;
    // The answer is held back for 10 s while the join must be over within 3 s, so the abort has to
    // break off the request in flight. A beat cut short this way is not logged as a failure.
    fake.on("POST", kPath, Reply::with_status(200, "{}").after(10s));
    ManualClock clock;
    ov::log::Capture logs;
    auto handle = spawn_device_heartbeat(fake.url(), "cred", clock);
    ASSERT_TRUE(fake.wait_for_requests(1, 2000ms));
    auto start = std::chrono::steady_clock::now();
    handle.abort();
    handle.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(logs.count("device heartbeat failed"), 0u);
}

TEST(Heartbeat, RealClockShortPeriod) {
    FakeConductor fake;
    fake.on("POST", kPath, Reply::with_status(200, "{}"));
    SteadyClock clock;
    auto handle = spawn_device_heartbeat(fake.url(), "cred", clock, {.period = 30ms, .request_timeout = 1000ms});
    EXPECT_TRUE(fake.wait_for_requests(4, 3000ms));
    handle.abort();
}

}  // namespace
}  // namespace ov::host_lib
