// A viewer's input flood for the tests of both roads: what the viewer sends,
// an injector that is held at first and then applies slowly, and the checks
// of what it applied. The flood: runs of pointer moves, each ended by an
// event of another kind, then a burst of keys, then (where the road's test
// puts it) a marker command that is not input, then one more run of moves and
// a closing key.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ov/host_session/input_cmd.h"
#include "ov/input/input_sink.h"
#include "ov/proto/input_event.h"

namespace ov::host_session::testing {

using proto::InputEvent;

struct InputFlood {
    std::vector<InputEvent> before_marker;
    std::vector<InputEvent> after_marker;  // ends with the closing key

    static constexpr std::size_t kRuns = 48;
    static constexpr std::size_t kMovesPerRun = 100;
    static constexpr std::size_t kBurst = 2 * kInputCmdQueueCapacity;

    // Move number i goes to a position that names it.
    static InputEvent move(std::size_t i) {
        return InputEvent::MouseMove{static_cast<float>(i % 1000) / 1000.0f, static_cast<float>(i / 1000) / 1000.0f};
    }
    static std::size_t move_number(const InputEvent::MouseMove& m) {
        return static_cast<std::size_t>(std::lround(m.x * 1000.0f)) +
               1000 * static_cast<std::size_t>(std::lround(m.y * 1000.0f));
    }
    static bool is_move(const InputEvent& e) { return std::holds_alternative<InputEvent::MouseMove>(e); }
    static bool is_closing(const InputEvent& e) {
        auto* k = std::get_if<InputEvent::Key>(&e);
        return k && k->key == proto::Key::KeyZ;
    }

    InputFlood() {
        using proto::Key;
        const InputEvent others[] = {
            InputEvent::Key{Key::KeyA, true, {}, false},
            InputEvent::Key{Key::KeyA, false, {}, false},
            InputEvent::MouseButton{proto::MouseButton::Left, true, 0.5f, 0.5f},
            InputEvent::MouseButton{proto::MouseButton::Left, false, 0.5f, 0.5f},
            InputEvent::MouseScroll{0, -1, 0.5f, 0.5f},
            InputEvent::TypeChar{"ok"},
            InputEvent::ClipboardImage{{1, 2, 3}},
            InputEvent::SetClipboardFiles{{"/tmp/a"}},
        };
        std::size_t n = 0;
        for (std::size_t run = 0; run < kRuns; ++run) {
            for (std::size_t i = 0; i < kMovesPerRun; ++i) before_marker.push_back(move(n++));
            before_marker.push_back(others[run % std::size(others)]);
        }
        for (std::size_t i = 0; i < kBurst; ++i)
            before_marker.push_back(InputEvent::Key{i % 2 ? Key::KeyB : Key::KeyC, i % 2 == 0, {}, false});
        for (std::size_t i = 0; i < kMovesPerRun; ++i) after_marker.push_back(move(n++));
        after_marker.push_back(InputEvent::Key{Key::KeyZ, true, {}, false});
    }

    std::size_t non_moves_before_marker() const {
        std::size_t n = 0;
        for (const auto& e : before_marker) n += is_move(e) ? 0 : 1;
        return n;
    }

    // Everything the viewer sent, in order, but the marker.
    std::vector<InputEvent> sent() const {
        auto all = before_marker;
        all.insert(all.end(), after_marker.begin(), after_marker.end());
        return all;
    }

    // Nothing but moves is missing, nothing is reordered, and of each run
    // of moves the last one is applied, after only earlier ones of its own
    // run.
    void expect_applied(const std::vector<InputEvent>& applied) const {
        const auto all = sent();
        std::vector<InputEvent> sent_others, applied_others;
        for (const auto& e : all)
            if (!is_move(e)) sent_others.push_back(e);
        for (const auto& e : applied)
            if (!is_move(e)) applied_others.push_back(e);
        EXPECT_EQ(applied_others, sent_others) << "every event but a move arrives, in order";

        // Split both at the events between the runs and compare run by run.
        auto runs_of = [](const std::vector<InputEvent>& events) {
            std::vector<std::vector<std::size_t>> runs(1);
            for (const auto& e : events) {
                if (auto* m = std::get_if<InputEvent::MouseMove>(&e))
                    runs.back().push_back(move_number(*m));
                else
                    runs.emplace_back();
            }
            return runs;
        };
        const auto sent_runs = runs_of(all), applied_runs = runs_of(applied);
        ASSERT_EQ(applied_runs.size(), sent_runs.size());
        std::size_t sent_moves = 0, applied_moves = 0;
        for (std::size_t r = 0; r < sent_runs.size(); ++r) {
            const auto& s = sent_runs[r];
            const auto& a = applied_runs[r];
            sent_moves += s.size();
            applied_moves += a.size();
            if (s.empty()) {
                EXPECT_TRUE(a.empty()) << "run " << r;
                continue;
            }
            ASSERT_FALSE(a.empty()) << "run " << r << ": its last move is applied";
            EXPECT_EQ(a.back(), s.back()) << "run " << r << ": the latest position wins";
            for (std::size_t i = 0; i < a.size(); ++i) {
                EXPECT_GE(a[i], s.front()) << "run " << r << ": a move of another run";
                if (i > 0) {
                    EXPECT_GT(a[i], a[i - 1]) << "run " << r << ": moves in order";
                }
            }
        }
        EXPECT_LT(applied_moves, sent_moves) << "moves queued behind the injector were merged";
    }
};

// An injector that holds its first event until the test lets it go, then
// applies slowly, recording what it applied, how long the queue was at each
// event (through `queued`), and how many events other than moves it had
// applied when it first saw `marker_seen` true.
class SlowInjector final : public input::InputSink {
public:
    struct Record {
        std::mutex mu;
        std::condition_variable changed;
        std::vector<InputEvent> applied;
        std::size_t longest_queue = 0;
        std::optional<std::size_t> others_at_marker;
        int released = 0;
        bool held = false;  // the first event is in hand
    };

    SlowInjector(std::shared_ptr<Record> record, std::shared_future<void> go_on, std::function<std::size_t()> queued,
                 std::function<bool()> marker_seen)
        : r_(std::move(record)), go_on_(std::move(go_on)), queued_(std::move(queued)),
          marker_seen_(std::move(marker_seen)) {}

    Status apply(InputEvent event) override {
        const std::size_t queue = queued_();
        const bool seen = marker_seen_();
        bool first = false;
        {
            std::lock_guard lock(r_->mu);
            first = r_->applied.empty();
            r_->longest_queue = std::max(r_->longest_queue, queue);
            if (!InputFlood::is_move(event)) ++others_;
            if (seen && !r_->others_at_marker) r_->others_at_marker = others_;
            r_->applied.push_back(std::move(event));
            r_->held = first;
        }
        r_->changed.notify_all();
        if (first) go_on_.wait();
        // A display that takes its time over each event.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return {};
    }
    Status release_held() override {
        std::lock_guard lock(r_->mu);
        ++r_->released;
        r_->changed.notify_all();
        return {};
    }

    static bool wait(Record& r, std::chrono::milliseconds limit, const std::function<bool(const Record&)>& done) {
        std::unique_lock lock(r.mu);
        return r.changed.wait_for(lock, limit, [&] { return done(r); });
    }

private:
    std::shared_ptr<Record> r_;
    std::shared_future<void> go_on_;
    std::function<std::size_t()> queued_;
    std::function<bool()> marker_seen_;
    std::size_t others_ = 0;
};

// While the injector holds its first event, the queue fills to its bound;
// then the test lets the injector go on.
inline bool wait_until_full(const InputCmdSender& probe, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (probe.queued() < kInputCmdQueueCapacity) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What the bound promises at the marker: when the reader got to it, at most
// a queue's worth of the events before it were still waiting for the
// injector.
inline void expect_bounded_at_marker(const InputFlood& flood, const SlowInjector::Record& r) {
    EXPECT_LE(r.longest_queue, kInputCmdQueueCapacity);
    const std::size_t before = flood.non_moves_before_marker();
    const std::size_t applied = r.others_at_marker.value_or(before);
    EXPECT_GE(applied + kInputCmdQueueCapacity, before)
        << "the reader got " << before - applied << " events ahead of the injector";
}

}  // namespace ov::host_session::testing
