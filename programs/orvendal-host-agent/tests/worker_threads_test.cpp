/*
 * Runs the bodies of the lock probe thread and the audio thread with scripted probes and sources,
 * and checks what reaches the agent event queue and the log. Each body gets a stop flag, a sender
 * it owns and a callable standing for the system. The tests end them in different ways: by the
 * flag, by a closed queue, or by a source that fails. Where the body is sure to return by itself,
 * it is called directly on the test's thread.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "ov/base/log.h"
#include "ov/host_agent/worker_threads.h"

namespace ov::host_agent {
namespace {

using AE = host_ipc::AgentEvent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gathers lock reports until the deadline or the end of the queue; either gives an empty value.
// The deadline covers the whole collection, not each report. An event of another kind makes
// std::get throw, which fails the test.
std::vector<bool> locked_reports(host_session::AgentEventReceiver& rx, Clock::duration within) {
    std::vector<bool> out;
    const auto deadline = Clock::now() + within;
    for (;;) {
        auto got = rx.receive_until(deadline);
        if (!got.value) return out;
        out.push_back(std::get<AE::HostLocked>(got.value->variant()).locked);
    }
}

// The lock state the fake probe gives, one answer per probe (the last one repeats).
struct ProbeScript {
    std::mutex mu;
    std::deque<bool> answers;
    bool operator()() {
        std::lock_guard lock(mu);
        // A script needs at least one answer, as front() on an empty deque is undefined. The last
        // answer is never popped: {false, true} gives false, true, true and so on.
        bool a = answers.front();
        if (answers.size() > 1) answers.pop_front();
        return a;
    }
};

// The thread starts from "unlocked", so a first false is no change while a first true is one. In
// the six-answer script the third probe reports true and the fifth reports false; the other four
// repeat the state before them.
TEST(LockProbeThread, ReportsOnlyChangesAndNothingForAnUnlockedStart) {
    const struct {
        std::deque<bool> probes;
        std::vector<bool> reports;
    } cases[] = {
        {{false}, {}},
        {{true}, {true}},
        {{false, false, true, true, false, false}, {true, false}},
        {{true, false, true}, {true, false, true}},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = host_session::make_agent_event_queue();
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto script = std::make_shared<ProbeScript>();
        script->answers = c.probes;
        std::thread t([stop, tx = std::move(tx), script]() mutable {
            lock_probe_thread_body(stop, std::move(tx), [script] { return (*script)(); }, 10ms);
        });
        // Six probes 10 ms apart fit well within the 200 ms. The queue stays open while the thread
        // runs, so this waits out the full time and would also catch a surplus report.
        EXPECT_EQ(locked_reports(rx, 200ms), c.reports);
        stop->store(true);
        t.join();
    }
}

TEST(LockProbeThread, EndsOnTheStopFlagOrAClosedQueue) {
    {
        // The receiver stays open here, leaving the flag as the only reason to end.
        auto [tx, rx] = host_session::make_agent_event_queue();
        auto stop = std::make_shared<std::atomic<bool>>(true);
        // A period far beyond any stall of a loaded machine: ending on the
        // flag takes none of it, a first probe all of it.
        constexpr auto kPeriod = 10s;
        const auto t0 = Clock::now();
        lock_probe_thread_body(stop, std::move(tx), [] { return true; }, kPeriod);
        EXPECT_LT(Clock::now() - t0, kPeriod) << "ended on the flag, before a first probe";
    }
    {
        auto [tx, rx] = host_session::make_agent_event_queue();
        rx.close();
        auto stop = std::make_shared<std::atomic<bool>>(false);
        log::Capture logs;
        // The flag stays false, so only a failed send can end this call. The probe answers true
        // because a first false would give nothing to send.
        lock_probe_thread_body(stop, std::move(tx), [] { return true; }, 10ms);
        EXPECT_EQ(logs.lines().size(), 0u);
    }
}

// A source of silence in 10 ms blocks, or a failure after some blocks.
class ScriptedSource final : public audio::AudioSource {
public:
    // A negative count never reaches zero, so that source never fails. With 2 it gives two blocks,
    // then an error on the third call and on each one after it.
    explicit ScriptedSource(int blocks_before_error) : left_(blocks_before_error) {}
    Result<audio::SampleBlock> next() override {
        if (left_ == 0) return fail("audio capture stream closed");
        if (left_ > 0) --left_;
        // Shorter than the 10 ms of sound in a block, so the tests run faster than real time
        // without the thread spinning.
        std::this_thread::sleep_for(1ms);
        return audio::SampleBlock(960, 0.0f);
    }

private:
    int left_;
};

TEST(AudioThread, SendsOpusPacketsUntilStopped) {
    auto [tx, rx] = host_session::make_agent_event_queue();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    log::Capture logs;
    std::thread t([stop, tx = std::move(tx)]() mutable {
        audio_thread_body(stop, std::move(tx), [] { return Result<std::unique_ptr<audio::AudioSource>>(std::make_unique<ScriptedSource>(-1)); });
    });
    std::uint64_t last_pts = 0;
    for (int i = 0; i < 5; ++i) {
        auto got = rx.receive_until(Clock::now() + 2s);
        ASSERT_TRUE(got.value);
        const auto& a = std::get<AE::Audio>(got.value->variant());
        EXPECT_FALSE(a.encoded.empty());
        if (i > 0) {
            // Two 10 ms blocks make one packet, hence 20000 µs. The step is exact although the
            // blocks come faster than real time, so it follows the amount of sound, not the clock.
            // The first packet's time is left open.
            EXPECT_EQ(a.pts_us, last_pts + 20000);
        }
        last_pts = a.pts_us;
    }
    // Has to come before the draining loop, which finishes only when the thread has given up its
    // sender.
    stop->store(true);
    // The thread may be blocked in a send: draining lets it see the flag.
    while (!rx.receive_until(Clock::now() + 100ms).ended) {
    }
    t.join();
    EXPECT_EQ(logs.count("audio capture started (SCK system audio → Opus)"), 1u);
}

TEST(AudioThread, FailuresAreWarnedOnceAndEndTheThread) {
    {
        auto [tx, rx] = host_session::make_agent_event_queue();
        log::Capture logs;
        audio_thread_body(std::make_shared<std::atomic<bool>>(false), std::move(tx),
                          [] { return Result<std::unique_ptr<audio::AudioSource>>(fail("no sound server")); });
        // ASSERT rather than EXPECT, since back() below needs at least one captured line.
        ASSERT_EQ(logs.count("audio source unavailable; host audio disabled"), 1u);
        EXPECT_EQ(logs.lines().back().fields, " error=\"no sound server\"");
        EXPECT_EQ(logs.lines().back().level, log::Level::warn);
    }
    {
        // Nobody reads while the body runs on this thread, so the queue must have room for all it
        // sends: four blocks make two packets.
        auto [tx, rx] = host_session::make_agent_event_queue(64);
        log::Capture logs;
        audio_thread_body(std::make_shared<std::atomic<bool>>(false), std::move(tx), [] {
            return Result<std::unique_ptr<audio::AudioSource>>(std::make_unique<ScriptedSource>(4));
        });
        ASSERT_EQ(logs.count("audio capture error; stopping audio"), 1u);
    }
    {
        // The outbound task is gone: the next send fails and the thread ends silently.
        auto [tx, rx] = host_session::make_agent_event_queue();
        rx.close();
        log::Capture logs;
        audio_thread_body(std::make_shared<std::atomic<bool>>(false), std::move(tx), [] {
            return Result<std::unique_ptr<audio::AudioSource>>(std::make_unique<ScriptedSource>(-1));
        });
        EXPECT_EQ(logs.count("audio capture error; stopping audio"), 0u);
        EXPECT_EQ(logs.lines().size(), 1u);  // only "audio capture started"
    }
}

}  // namespace
}  // namespace ov::host_agent
