// The local input block: while it is on, the machine's own keyboard, mouse
// and trackpad are ignored and the viewer's injected input keeps working.
// The tap runs on its own thread, "ov-input-block", started on demand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "ov/base/error.h"
#include "ov/platform/input/local_input_tap.h"

namespace ov::input::control {

using TapFactory = std::function<Result<std::unique_ptr<platform::input::LocalInputTap>>()>;

// One per process, created by the program that injects input. Calls are
// serialised: one set_disabled runs at a time, including the start of the tap
// thread and the wait for its report.
class LocalInputBlock {
public:
    // `make_tap` runs on the tap thread. `report_timeout` bounds the wait for
    // the thread's report, so no call can hang.
    explicit LocalInputBlock(TapFactory make_tap,
                             std::chrono::milliseconds report_timeout = std::chrono::seconds(5));
    ~LocalInputBlock();  // ends a running block
    LocalInputBlock(const LocalInputBlock&) = delete;
    LocalInputBlock& operator=(const LocalInputBlock&) = delete;

    // true: block local input (nothing happens when already blocked);
    // false: let it flow again (success also when it was not blocked).
    Status set_disabled(bool disabled);

    // Whether a tap is running now. A tap that ended on its own (its display
    // connection lost) no longer counts.
    bool blocked() const;

    struct Running;

private:
    TapFactory make_tap_;
    std::chrono::milliseconds report_timeout_;
    std::mutex call_mu_;  // held for the whole of set_disabled
    std::shared_ptr<Running> running_;
};

}  // namespace ov::input::control
