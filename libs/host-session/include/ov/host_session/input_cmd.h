// Commands to the input-apply thread, and the queue that carries them:
// first in, first out, unbounded, any number of senders (the owner and the
// capture loop each hold one) and one receiver.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "ov/base/error.h"
#include "ov/proto/input_event.h"

namespace ov::host_session {

namespace input_cmd {
// A viewer input event to inject.
struct Event {
    proto::InputEvent event;
};
// The display now captured (absent: the capture's default display).
struct SetActiveMonitor {
    std::optional<std::string> monitor_id;
};
}  // namespace input_cmd

struct InputCmd : std::variant<input_cmd::Event, input_cmd::SetActiveMonitor> {
    using Event = input_cmd::Event;
    using SetActiveMonitor = input_cmd::SetActiveMonitor;
    using variant::variant;
};

namespace detail {
struct InputCmdQueueState;
}

class InputCmdSender {
public:
    explicit InputCmdSender(std::shared_ptr<detail::InputCmdQueueState> state);
    InputCmdSender(const InputCmdSender& other);
    InputCmdSender& operator=(const InputCmdSender& other);
    InputCmdSender(InputCmdSender&& other) noexcept;
    InputCmdSender& operator=(InputCmdSender&& other) noexcept;
    ~InputCmdSender();

    // Queues the command; fails only when the receiver is gone.
    Status send(InputCmd cmd) const;

private:
    void release();
    std::shared_ptr<detail::InputCmdQueueState> state_;
};

class InputCmdReceiver {
public:
    explicit InputCmdReceiver(std::shared_ptr<detail::InputCmdQueueState> state) : state_(std::move(state)) {}
    InputCmdReceiver(InputCmdReceiver&&) noexcept = default;
    InputCmdReceiver& operator=(InputCmdReceiver&&) noexcept;
    ~InputCmdReceiver();

    // The next command; nullopt once every sender is gone and the queue is empty.
    std::optional<InputCmd> receive();

    struct Received {
        std::optional<InputCmd> cmd;
        bool ended = false;  // every sender gone, nothing left
    };
    // As receive(), giving up at `deadline` (cmd absent, ended false).
    Received receive_until(std::chrono::steady_clock::time_point deadline);

private:
    void release();
    std::shared_ptr<detail::InputCmdQueueState> state_;
};

std::pair<InputCmdSender, InputCmdReceiver> make_input_cmd_queue();

}  // namespace ov::host_session
