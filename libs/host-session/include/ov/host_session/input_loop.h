// The input-apply loop: owns the injector and applies the queued input
// commands one at a time, in arrival order. Runs on "ov-input-apply" until
// every sender of the queue is gone and the queue is drained, or until the
// queue is discarded at the end of the session; then it lets go of every key
// and button still held.
#pragma once

#include <functional>
#include <memory>

#include "ov/base/error.h"
#include "ov/host_session/input_cmd.h"
#include "ov/input/input_sink.h"

namespace ov::host_session {

// Makes the platform injector; called once, on the loop's thread.
using InputSinkFactory = std::function<Result<std::unique_ptr<input::InputSink>>()>;

void input_apply_loop(InputCmdReceiver commands, const InputSinkFactory& new_platform_input);

}  // namespace ov::host_session
