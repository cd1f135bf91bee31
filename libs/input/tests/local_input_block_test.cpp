/*
 * These tests drive LocalInputBlock with fake taps handed over by a factory lambda, so no real
 * input device is touched. set_disabled(true) obtains a tap from the factory and has it run on
 * another thread, and set_disabled(false) asks that tap to stop and waits a limited time for it.
 * Counters and flags shared with the taps show what the other thread did. Because that thread runs
 * on its own schedule, the tests poll for its effects unless a call has already waited for them.
 */
#include "ov/input/local_input_block.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "ov/base/log.h"

namespace {

using namespace std::chrono_literals;
using ov::input::control::LocalInputBlock;
using ov::platform::input::LocalInputTap;

// A tap that runs until stopped (or until told to end on its own).
class FakeTap final : public LocalInputTap {
public:
    // Only a reference is kept, so the counter must outlive the tap. The tests declare it before
    // the block, which makes it the later one to be destroyed.
    explicit FakeTap(std::atomic<int>& running) : running_(running) {}
    bool hid_level() const override { return true; }
    void run() override {
        ++running_;
        std::unique_lock lock(mu_);
        // The predicate also covers a stop() that arrives before run() gets here: stopped_ is then
        // already true and the wait returns at once instead of sleeping forever.
        cv_.wait(lock, [&] { return stopped_; });
        // Lowered before run() returns, so whoever has waited for the tap to end is sure to read
        // the lower count.
        --running_;
    }
    void stop() override {
        // The flag changes under the mutex, so run() cannot check it, find it false and then miss
        // the notification before it falls asleep.
        std::lock_guard lock(mu_);
        stopped_ = true;
        cv_.notify_all();
    }

private:
    std::atomic<int>& running_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Never set back to false, so a FakeTap serves one run only and each new block needs a new tap
    // from the factory.
    bool stopped_ = false;
};

// Polls up to 200 times, 5 ms apart, which gives the other thread about one second, and returns as
// soon as the predicate holds. The last call after the loop decides the result on a timeout.
bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 200; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

TEST(LocalInputBlock, OnTwiceMakesOneTapAndOffEndsIt) {
    ov::log::Capture logs;
    std::atomic<int> made{0}, running{0};
    LocalInputBlock block([&]() -> ov::Result<std::unique_ptr<LocalInputTap>> {
        ++made;
        return std::make_unique<FakeTap>(running);
    });
    ASSERT_TRUE(block.set_disabled(false)) << "releasing an open block succeeds";
    EXPECT_TRUE(logs.lines().empty()) << "and logs nothing";
    ASSERT_TRUE(block.set_disabled(true));
    const auto lines_after_first = logs.lines().size();
    ASSERT_TRUE(block.set_disabled(true));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(logs.lines().size(), lines_after_first) << "the second call logs nothing";
    EXPECT_TRUE(block.blocked());
    // The tap's thread raises the counter, possibly after set_disabled has returned, so this
    // polls. The check for 0 after the release needs no polling, since the release waits for the
    // tap.
    EXPECT_TRUE(eventually([&] { return running == 1; }));
    ASSERT_TRUE(block.set_disabled(false));
    EXPECT_FALSE(block.blocked());
    EXPECT_EQ(running, 0) << "the tap has ended when the release returns";
    std::vector<std::string> messages;
    for (const auto& line : logs.lines()) messages.push_back(line.message + line.fields);
    EXPECT_EQ(messages, (std::vector<std::string>{"input-block tap created hid_level=true", "local input disabled",
                                                  "local input re-enabled"}));
    // A new block after release starts a new tap.
    ASSERT_TRUE(block.set_disabled(true));
    EXPECT_EQ(made, 2);
}

TEST(LocalInputBlock, ReleaseWaitsForTheTapOnlyBoundedly) {
    // Outlives the test: the tap's thread may still be in run() at its end.
    struct Stuck {
        std::atomic<bool> in_run{false}, let_go{false}, done{false};  // done: the tap is gone
    };
    class StuckTap final : public LocalInputTap {
    public:
        explicit StuckTap(std::shared_ptr<Stuck> s) : s_(std::move(s)) {}
        // Set in the destructor and not at the end of run(), so the test also proves that a tap
        // left behind is destroyed in the end.
        ~StuckTap() override { s_->done = true; }
        bool hid_level() const override { return true; }
        void run() override {
            s_->in_run = true;
            while (!s_->let_go) std::this_thread::sleep_for(1ms);
        }
        void stop() override {}  // ignores the request

    private:
        std::shared_ptr<Stuck> s_;
    };
    auto stuck = std::make_shared<Stuck>();
    LocalInputBlock block([stuck]() -> ov::Result<std::unique_ptr<LocalInputTap>> {
        return std::make_unique<StuckTap>(stuck);
    }, 50ms);
    ASSERT_TRUE(block.set_disabled(true));
    // Without this wait the release could come before the tap has entered run(), and the test
    // would not exercise a stuck tap.
    ASSERT_TRUE(eventually([&] { return stuck->in_run.load(); }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(block.set_disabled(false));
    // The block was given a limit of 50 ms. The 2 s bound is loose so that a slow machine does not
    // fail the test, yet a wait without limit would.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(block.blocked());
    stuck->let_go = true;
    EXPECT_TRUE(eventually([&] { return stuck->done.load(); }));
}

TEST(LocalInputBlock, TapFailureKeepsInputOpenAndLaterCallsRetry) {
    int attempts = 0;
    std::atomic<int> running{0};
    LocalInputBlock block([&]() -> ov::Result<std::unique_ptr<LocalInputTap>> {
        if (++attempts == 1) return ov::fail("no XInput");
        return std::make_unique<FakeTap>(running);
    });
    ov::log::Capture logs;
    auto first = block.set_disabled(true);
    ASSERT_FALSE(first);
    // The factory's own text, "no XInput", does not appear here: the caller gets one fixed message
    // for a tap that could not be made.
    EXPECT_EQ(first.error().to_string(), "CGEventTapCreate failed — Accessibility not granted?");
    EXPECT_TRUE(logs.lines().empty()) << "the caller does the reporting";
    EXPECT_FALSE(block.blocked());
    EXPECT_TRUE(block.set_disabled(true));
    EXPECT_TRUE(block.blocked());
}

TEST(LocalInputBlock, ReportWaitIsBoundedAndALateTapIsEnded) {
    std::atomic<int> running{0}, made{0};
    std::atomic<bool> release{false};
    LocalInputBlock block(
        [&]() -> ov::Result<std::unique_ptr<LocalInputTap>> {
            while (!release) std::this_thread::sleep_for(1ms);
            ++made;
            return std::make_unique<FakeTap>(running);
        },
        50ms);
    auto r = block.set_disabled(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "ov-input-block thread did not report in time");
    EXPECT_FALSE(block.blocked());
    release = true;
    // The tap made after the caller gave up never runs.
    ASSERT_TRUE(eventually([&] { return made == 1; }));
    // The factory counts the tap before returning it, so made == 1 does not yet mean that the
    // block has dealt with it. The pause gives a wrongly started tap time to show up in running.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(running, 0);
    EXPECT_TRUE(block.set_disabled(false));
}

TEST(LocalInputBlock, ATapThatEndsOnItsOwnNoLongerCountsAsBlocked) {
    class EndingTap final : public LocalInputTap {
    public:
        bool hid_level() const override { return false; }
        void run() override {}
        void stop() override {}
    };
    LocalInputBlock block([]() -> ov::Result<std::unique_ptr<LocalInputTap>> { return std::make_unique<EndingTap>(); });
    ASSERT_TRUE(block.set_disabled(true));
    // set_disabled(true) succeeds although run() returns at once. The block notices the end on the
    // tap's thread, hence the polling.
    EXPECT_TRUE(eventually([&] { return !block.blocked(); }));
    // Asking again re-arms it with a new tap.
    EXPECT_TRUE(block.set_disabled(true));
}

}  // namespace
