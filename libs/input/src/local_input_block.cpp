#include "ov/input/local_input_block.h"

#include <condition_variable>
#include <cstring>
#include <optional>
#include <system_error>
#include <variant>

#include "ov/base/log.h"
#include "ov/base/thread.h"

namespace ov::input::control {

namespace {
const ov::log::Target kLog{"orvendal_input::control::input_block"};
}

// Shared between a set_disabled call and the tap thread it started.
struct LocalInputBlock::Running {
    std::mutex mu;
    std::condition_variable cv;
    // The thread's report: empty until it arrives.
    std::optional<std::variant<std::shared_ptr<platform::input::LocalInputTap>, std::string>> report;
    bool thread_done = false;
    bool abandoned = false;  // the caller gave up waiting or released the block
    bool ended = false;      // run() has returned
};

LocalInputBlock::LocalInputBlock(TapFactory make_tap, std::chrono::milliseconds report_timeout)
    : make_tap_(std::move(make_tap)), report_timeout_(report_timeout) {}

LocalInputBlock::~LocalInputBlock() { (void)set_disabled(false); }

bool LocalInputBlock::blocked() const {
    auto running = std::atomic_load(&running_);
    if (!running) return false;
    std::lock_guard lock(running->mu);
    return !running->ended;
}

Status LocalInputBlock::set_disabled(bool disabled) {
    std::lock_guard call_lock(call_mu_);
    if (!disabled) {
        auto running = std::atomic_exchange(&running_, std::shared_ptr<Running>());
        if (!running) return {};
        std::shared_ptr<platform::input::LocalInputTap> tap;
        {
            std::lock_guard lock(running->mu);
            running->abandoned = true;
            if (running->report && running->report->index() == 0) tap = std::get<0>(*running->report);
        }
        if (tap) {
            tap->stop();
            // The tap gives the machine its input back as it ends; waiting
            // (bounded) for that means input flows when this call returns, and
            // a process that exits right after leaves no device switched off.
            std::unique_lock lock(running->mu);
            running->cv.wait_for(lock, report_timeout_, [&] { return running->ended; });
        }
        kLog.info("local input re-enabled");
        return {};
    }

    if (blocked()) return {};

    auto running = std::make_shared<Running>();
    auto body = [running, make_tap = make_tap_] {
        auto made = make_tap();
        std::shared_ptr<platform::input::LocalInputTap> tap;
        {
            std::lock_guard lock(running->mu);
            if (made) {
                tap = std::shared_ptr<platform::input::LocalInputTap>(std::move(*made));
                // Logged before the report, so it precedes the caller's line.
                kLog.info("input-block tap created", "hid_level", tap->hid_level());
                running->report = tap;
            } else {
                running->report = made.error().to_string();
            }
        }
        running->cv.notify_all();
        if (tap) {
            bool abandoned;
            {
                std::lock_guard lock(running->mu);
                abandoned = running->abandoned;
            }
            // A caller that stopped waiting never recorded this tap: end it.
            if (!abandoned) tap->run();
        }
        std::lock_guard lock(running->mu);
        running->ended = true;
        running->thread_done = true;
        running->cv.notify_all();
    };
    try {
        ov::spawn_thread("ov-input-block", std::move(body)).detach();
    } catch (const std::system_error& e) {
        return fail(std::string("spawn ov-input-block thread: ") + e.what());
    }

    std::unique_lock lock(running->mu);
    bool reported = running->cv.wait_for(lock, report_timeout_, [&] { return running->report || running->thread_done; });
    if (!reported) {
        running->abandoned = true;
        return fail("ov-input-block thread did not report in time");
    }
    if (!running->report) return fail("ov-input-block thread exited before reporting");
    if (running->report->index() == 1) {
        // Callers get the fixed text and do the reporting; the platform's own
        // reason is kept for debugging only.
        std::string why = std::get<1>(*running->report);
        kLog.debug("input-block tap not created", "error", why);
        return fail("CGEventTapCreate failed — Accessibility not granted?");
    }
    lock.unlock();
    std::atomic_store(&running_, running);
    kLog.info("local input disabled");
    return {};
}

}  // namespace ov::input::control
