// Commands to the input-apply thread, and the queue that carries them: first
// in, first out, any number of senders (the owner and the capture loop each
// hold one) and one receiver.
//
// The queue is fed from the viewer's stream, so it is bounded: it holds at
// most kInputCmdQueueCapacity commands, and a sender waits while it is full,
// which holds the reader of the stream back and, through the stream's flow
// control, the viewer. A viewer moves the pointer far faster than an injector
// applies moves, so a pointer move that finds another move last in the queue
// (not yet taken by the injector) takes that move's place: the latest position
// wins, and never waits. Nothing else is ever merged or dropped: keys,
// buttons, scrolls, typed text, clipboard events and monitor changes keep
// their order, and a move is never merged across one of them.
//
//   auto [tx, rx] = make_input_cmd_queue();
//   InputCmd cmd = InputCmd::Event{event};
//   co_await tx.send(std::move(cmd));            // a task; fails: receiver gone
//   tx.send_blocking(std::move(other));          // a plain thread
//   while (auto cmd = rx.receive()) apply(*cmd); // the input-apply thread
//   tx.discard();                                // the session's end
#pragma once

#include <asio/awaitable.hpp>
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

// Commands waiting for the injector, at most. Each may carry up to one
// viewer record (64 KiB), so this is also what bounds the queue's memory.
inline constexpr std::size_t kInputCmdQueueCapacity = 64;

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

    // For tasks: queues the command, suspending while the queue is full.
    // Fails when the receiver is gone, the queue was discarded, or the wait
    // was cancelled; the command is dropped then. Pass a named command, never
    // a temporary built in the co_await: g++ 12 destroys such a temporary
    // twice.
    asio::awaitable<Status> send(InputCmd cmd) const;
    // For plain threads: the same, waiting on the calling thread. Never from
    // a coroutine.
    Status send_blocking(InputCmd cmd) const;

    // The end of the session: what is queued is dropped, waiting and later
    // sends fail, and the receiver sees the end of the queue at once, though
    // senders remain.
    void discard() const;

    // Commands queued now, not yet received.
    std::size_t queued() const;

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

    // The next command; nullopt once every sender is gone and the queue is
    // empty, or once the queue was discarded.
    std::optional<InputCmd> receive();

    struct Received {
        std::optional<InputCmd> cmd;
        bool ended = false;  // as receive()'s nullopt
    };
    // As receive(), giving up at `deadline` (cmd absent, ended false).
    Received receive_until(std::chrono::steady_clock::time_point deadline);

private:
    void release();
    std::shared_ptr<detail::InputCmdQueueState> state_;
};

std::pair<InputCmdSender, InputCmdReceiver> make_input_cmd_queue(std::size_t capacity = kInputCmdQueueCapacity);

}  // namespace ov::host_session
