#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "ov/base/log.h"
#include "ov/host_daemon/refusal_log.h"

namespace ov::host_daemon {
namespace {

using namespace std::chrono_literals;

const log::Target kTestLog{"orvendal_host_daemon::refusal_test"};
constexpr const char* kRefused = "refused";
constexpr const char* kOtherKind = "failed the handshake";

TEST(RefusalLog, OneReportPerUserKindAndPeriodWithTheRefusalsHeldBackReportedWhenThePeriodEnds) {
    const auto start = std::chrono::steady_clock::time_point{} + 1000s;
    RefusalLog refusals;
    struct Step {
        std::chrono::milliseconds at;  // since the start
        uid_t uid;                     // 0: no refusal, only the period's ends up to `at`
        const char* kind;
        std::optional<std::size_t> reported;  // by the refusal
        std::vector<std::pair<uid_t, std::size_t>> due = {};  // by the ends of periods
    };
    const Step steps[] = {
        {0ms, 1000, kRefused, 1},  // the first refusal is reported at once
        {1ms, 1000, kRefused, std::nullopt},
        {5000ms, 1000, kRefused, std::nullopt},
        {5000ms, 2000, kRefused, 1},     // another user has a report of its own
        {5000ms, 1000, kOtherKind, 1},   // and so has another kind
        {9999ms, 0, nullptr, std::nullopt, {}},
        {10000ms, 0, nullptr, std::nullopt, {{1000, 2}}},  // the period is over: the two held back
        {10001ms, 1000, kRefused, std::nullopt},  // a new period began with that report
        {10001ms, 2000, kRefused, std::nullopt},
        // Silence after a burst: the count comes at the end of the period,
        // without waiting for the user to come again.
        {15000ms, 0, nullptr, std::nullopt, {{2000, 1}}},
        {20001ms, 0, nullptr, std::nullopt, {{1000, 1}}},
        {60000ms, 0, nullptr, std::nullopt, {}},
        // Forgotten once a period ended with nothing held back: reported at once.
        {60000ms, 1000, kRefused, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << "at " << step.at.count() << " ms, uid " << step.uid);
        const auto now = start + step.at;
        if (step.uid != 0) {
            auto report = refusals.note(kTestLog, step.kind, step.uid, {}, now);
            EXPECT_EQ(report ? std::optional(report->count) : std::nullopt, step.reported);
            if (report) {
                EXPECT_EQ(report->uid, step.uid);
            }
            continue;
        }
        std::vector<std::pair<uid_t, std::size_t>> due;
        for (const auto& r : refusals.take_due(now)) {
            EXPECT_EQ(r.message, kRefused);
            due.emplace_back(r.uid, r.count);
        }
        EXPECT_EQ(due, step.due);
    }
    EXPECT_EQ(refusals.remembered(), 1u);
}

TEST(RefusalLog, ReportsAreWarningsWithTheUserTheCountAndTheLatestReason) {
    RefusalLog refusals;
    log::Capture logs;
    const auto now = std::chrono::steady_clock::time_point{} + 1000s;
    refusals.note(kTestLog, kRefused, 54321, {}, now)->write();
    refusals.note(kTestLog, kOtherKind, 54321, "no hello within 2000 ms", now)->write();
    (void)refusals.note(kTestLog, kOtherKind, 54321, "early eof", now + 1s);
    (void)refusals.note(kTestLog, kOtherKind, 54321, std::string(1000, 'x'), now + 2s);
    for (const auto& r : refusals.take_due(now + RefusalLog::kPeriod)) r.write();
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_EQ(lines[0].message, kRefused);
    EXPECT_EQ(lines[0].fields, " uid=54321 refused=1");
    EXPECT_EQ(lines[1].fields, " uid=54321 refused=1 error=\"no hello within 2000 ms\"");
    EXPECT_EQ(lines[2].message, kOtherKind);
    // The reason is cut short: a peer's bytes quoted in it size no memory.
    EXPECT_EQ(lines[2].fields, " uid=54321 refused=2 error=" + std::string(256, 'x'));
}

// A runtime of one thread, for the log's timer; it outlives the log.
struct OneThread {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::jthread thread{[this] { io.run(); }};
    ~OneThread() { work.reset(); }
};

// The report of a burst followed by silence is written by the log's own
// timer when the period ends, with the burst's count.
TEST(RefusalLog, TheTimerWritesTheHeldBackCountWhenThePeriodEnds) {
    constexpr auto kShort = 200ms;
    OneThread rt;
    auto& io = rt.io;
    log::Capture logs;
    {
        RefusalLog refusals(kShort);
        for (int i = 0; i < 5; ++i) refusals.refused(io.get_executor(), kTestLog, kRefused, 54321);
        // Waits on the report itself; the limit only guards against a hang.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (logs.count(kRefused) < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(logs.count(kRefused), 2u);
        // Nothing more held back: the next period's end forgets the user.
        const auto forgotten = std::chrono::steady_clock::now() + 30s;
        while (refusals.remembered() != 0 && std::chrono::steady_clock::now() < forgotten)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(refusals.remembered(), 0u);
        refusals.refused(io.get_executor(), kTestLog, kRefused, 54321);
        refusals.refused(io.get_executor(), kTestLog, kRefused, 54321);
    }
    // What was held back when the log went is written as it goes.
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].fields, " uid=54321 refused=1");
    EXPECT_EQ(lines[1].fields, " uid=54321 refused=4");
    EXPECT_EQ(lines[2].fields, " uid=54321 refused=1");
    EXPECT_EQ(lines[3].fields, " uid=54321 refused=1");
}

}  // namespace
}  // namespace ov::host_daemon
