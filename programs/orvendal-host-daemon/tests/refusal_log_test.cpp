#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "ov/base/log.h"
#include "ov/host_daemon/refusal_log.h"

namespace ov::host_daemon {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, OneReportPerUserAndPeriodWithTheRefusalsHeldBack) {
    const auto start = std::chrono::steady_clock::time_point{} + 1000s;
    auto now = start;
    RefusalLog refusals([&now] { return now; });
    struct Step {
        std::chrono::milliseconds at;  // since the start
        uid_t uid;
        std::optional<std::size_t> reported;
    };
    const Step steps[] = {
        {0ms, 1000, 1},           // the first refusal is reported at once
        {1ms, 1000, std::nullopt},
        {5000ms, 1000, std::nullopt},
        {5000ms, 2000, 1},        // another user has a report of its own
        {9999ms, 1000, std::nullopt},
        {10000ms, 1000, 4},       // the period is over: this one and the three held back
        {10001ms, 2000, std::nullopt},
        {15000ms, 2000, 2},
        {19999ms, 1000, std::nullopt},
        {60000ms, 1000, 2},       // a held-back refusal waits for the next one
        {60000ms, 1000, std::nullopt},
    };
    for (const auto& step : steps) {
        now = start + step.at;
        EXPECT_EQ(refusals.note(step.uid), step.reported) << "at " << step.at.count() << " ms, uid " << step.uid;
    }
}

TEST(RefusalLog, ReportsAreWarningsWithTheUserAndTheCount) {
    auto now = std::chrono::steady_clock::time_point{};
    RefusalLog refusals([&now] { return now; });
    static const log::Target target{"orvendal_host_daemon::refusal_test"};
    log::Capture logs;
    for (int i = 0; i < 5; ++i) refusals.refused(target, "refused", 54321);
    now += RefusalLog::kPeriod;
    refusals.refused(target, "refused", 54321);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_EQ(lines[0].fields, " uid=54321 refused=1");
    EXPECT_EQ(lines[1].fields, " uid=54321 refused=5");
}

}  // namespace
}  // namespace ov::host_daemon
