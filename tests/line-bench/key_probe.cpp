/*
 * Presses a key through the viewer on a thread of its own and times how long the press takes to
 * reach the window reader. The constructor starts the thread, which collects samples under a
 * mutex; finish() sets a flag the thread polls, joins it and copies the samples out. The
 * destructor calls finish() too, so the thread ends before the state it uses goes away.
 */
#include "key_probe.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "ov/base/thread.h"
#include "ov/testing/change_latency.h"

namespace ov::line_bench {

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Input = testing::X11WindowReader::Input;

// Longer than a press takes over the slowest line; past it the press counts
// as not delivered.
constexpr auto kDeliveryLimit = 15s;
constexpr auto kPeriod = 1s;

proto::InputEvent key_a(bool pressed) {
    return proto::InputEvent{proto::InputEvent::Key{proto::Key::KeyA, pressed, {}, false}};
}
}  // namespace

struct KeyProbe::Impl {
    testing::TestViewer& viewer;
    std::unique_ptr<testing::X11WindowReader> reader;
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::vector<KeySample> samples;
    std::thread thread;

    // The next input of `kind`, or nothing by `until` or once stopping.
    std::optional<Input> next(Input::Kind kind, Clock::time_point until) {
        // Inputs of another kind are dropped, and the short reads let a stop be noticed without
        // waiting out `until`.
        while (!stopping && Clock::now() < until) {
            auto in = reader->next_input(100ms);
            if (in && in->kind == kind) return in;
        }
        return std::nullopt;
    }

    void run() {
        auto next_press = Clock::now();
        while (!stopping) {
            std::this_thread::sleep_until(next_press);
            if (stopping) break;
            next_press += kPeriod;
            // Empties what the reader still holds, so that a late press of an earlier round is not
            // taken for this one.
            reader->drain();
            KeySample sample{testing::monotonic_ns(), std::nullopt};
            const auto sent = Clock::now();
            if (!viewer.send_input(key_a(true), 5s)) {
                // A press that could not be sent still leaves a sample, one without a latency.
                std::lock_guard lock(mu);
                samples.push_back(sample);
                continue;
            }
            if (auto in = next(Input::Kind::key_press, sent + kDeliveryLimit))
                sample.latency_ms = std::chrono::duration<double, std::milli>(in->read_at - sent).count();
            // A press whose wait the end of the run cut short says nothing.
            else if (stopping)
                break;
            (void)viewer.send_input(key_a(false), 5s);
            (void)next(Input::Kind::key_release, Clock::now() + kDeliveryLimit);
            {
                std::lock_guard lock(mu);
                if (samples.size() < 100'000) samples.push_back(sample);
            }
            // After a wait of 4 s the next press goes out at once, and the seconds missed
            // meanwhile are not made up in a burst.
            next_press = std::max(next_press, Clock::now());
        }
    }
};

KeyProbe::KeyProbe(testing::TestViewer& viewer, std::unique_ptr<testing::X11WindowReader> reader)
    : impl_(new Impl{viewer, std::move(reader), {}, {}, {}, {}}) {
    impl_->thread = spawn_thread("ov-bench-keys", [raw = impl_.get()] { raw->run(); });
}

KeyProbe::~KeyProbe() { (void)finish(); }

std::vector<KeySample> KeyProbe::finish() {
    impl_->stopping = true;
    // A second call, such as the destructor's after an explicit finish(), finds nothing to join.
    if (impl_->thread.joinable()) impl_->thread.join();
    std::lock_guard lock(impl_->mu);
    return impl_->samples;
}

}  // namespace ov::line_bench
