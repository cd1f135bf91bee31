/*
 * Checks the argument rules twice over: a table runs the same words through both the double and
 * the int reader, and a death test covers the helpers that print and exit. The table's limits are
 * a minimum of 1 with fallbacks 15 and 300.
 */
#include "ov/bench_args/bench_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov::bench_args {
namespace {

// The pointers refer to the strings' own storage, so `texts` must outlive the result and stay
// unmodified while it is used.
std::vector<char*> words(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    return out;
}

TEST(BenchArgs, OneNumberAtLeastTheLeastOrTheFallback) {
    struct Case {
        std::vector<std::string> args;
        std::optional<double> number;  // min 1, fallback 15
        std::optional<int> count;      // min 1, fallback 300
    };
    // The two readers part in two rows: `2.5` leaves `.5` unread as an int, and the 23 nines
    // overflow an int but round to the same double as 1e23.
    const Case cases[] = {
        {{}, 15.0, 300},
        {{"20"}, 20.0, 20},
        {{"1"}, 1.0, 1},
        {{"2.5"}, 2.5, std::nullopt},
        {{"0.5"}, std::nullopt, std::nullopt},
        {{"0"}, std::nullopt, std::nullopt},
        {{"-3"}, std::nullopt, std::nullopt},
        {{"--help"}, std::nullopt, std::nullopt},
        {{"-h"}, std::nullopt, std::nullopt},
        {{"ten"}, std::nullopt, std::nullopt},
        {{"10s"}, std::nullopt, std::nullopt},
        {{""}, std::nullopt, std::nullopt},
        {{" 10"}, std::nullopt, std::nullopt},
        {{"nan"}, std::nullopt, std::nullopt},
        {{"inf"}, std::nullopt, std::nullopt},
        {{"1e400"}, std::nullopt, std::nullopt},
        {{"99999999999999999999999"}, 1e23, std::nullopt},
        {{"10", "20"}, std::nullopt, std::nullopt},
    };
    // Copied because the table is const and words() needs writable strings; the copy lives as long
    // as `w`.
    for (auto c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " ..." : ""));
        const auto w = words(c.args);
        EXPECT_EQ(optional_number(w, 15.0, 1.0), c.number);
        EXPECT_EQ(optional_count(w, 300, 1), c.count);
    }
}

TEST(BenchArgsDeathTest, AWordNotTakenPrintsTheUsageAndExitsTwo) {
    std::string name = "bench", help = "--help", ten = "10";
    char* bad[] = {name.data(), help.data(), nullptr};
    char* good[] = {name.data(), ten.data(), nullptr};
    // EXPECT_EXIT runs the call in a child process, so its exit does not end the test run. The
    // brackets are escaped because the expected text is a regular expression.
    EXPECT_EXIT(number_or_exit(2, bad, 15, 1, "bench [seconds]"), ::testing::ExitedWithCode(2),
                "usage: bench \\[seconds\\]");
    EXPECT_EXIT(count_or_exit(2, bad, 300, 1, "bench [changes]"), ::testing::ExitedWithCode(2),
                "usage: bench \\[changes\\]");
    EXPECT_EXIT(reject_leftover(2, bad, "bench [--benchmark_...]"), ::testing::ExitedWithCode(2),
                "unknown argument: --help\nusage: bench \\[--benchmark_\\.\\.\\.\\]");
    EXPECT_EQ(number_or_exit(2, good, 15, 1, "bench [seconds]"), 10.0);
    // An argc of 1 hides the `10` still in the array, hence the fallback.
    EXPECT_EQ(count_or_exit(1, good, 300, 1, "bench [changes]"), 300);
    reject_leftover(1, good, "bench");
}

}  // namespace
}  // namespace ov::bench_args
