#include "ov/host_session/input_cmd.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ov::host_session {

namespace detail {
struct InputCmdQueueState {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<InputCmd> cmds;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

InputCmdSender::InputCmdSender(std::shared_ptr<detail::InputCmdQueueState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
}

InputCmdSender::InputCmdSender(const InputCmdSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
}

InputCmdSender& InputCmdSender::operator=(const InputCmdSender& other) {
    if (this != &other) {
        InputCmdSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

InputCmdSender::InputCmdSender(InputCmdSender&& other) noexcept : state_(std::move(other.state_)) {}

InputCmdSender& InputCmdSender::operator=(InputCmdSender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

InputCmdSender::~InputCmdSender() { release(); }

void InputCmdSender::release() {
    if (!state_) return;
    bool last = false;
    {
        std::lock_guard lock(state_->mu);
        last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
}

Status InputCmdSender::send(InputCmd cmd) const {
    if (!state_) return fail("input command sender moved from");
    {
        std::lock_guard lock(state_->mu);
        if (!state_->receiver_alive) return fail("input command receiver gone");
        state_->cmds.push_back(std::move(cmd));
    }
    state_->ready.notify_one();
    return {};
}

InputCmdReceiver& InputCmdReceiver::operator=(InputCmdReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

InputCmdReceiver::~InputCmdReceiver() { release(); }

void InputCmdReceiver::release() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_alive = false;
    state_->cmds.clear();
}

std::optional<InputCmd> InputCmdReceiver::receive() {
    std::unique_lock lock(state_->mu);
    state_->ready.wait(lock, [&] { return !state_->cmds.empty() || state_->senders == 0; });
    if (state_->cmds.empty()) return std::nullopt;
    InputCmd cmd = std::move(state_->cmds.front());
    state_->cmds.pop_front();
    return cmd;
}

InputCmdReceiver::Received InputCmdReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    state_->ready.wait_until(lock, deadline, [&] { return !state_->cmds.empty() || state_->senders == 0; });
    Received out;
    if (!state_->cmds.empty()) {
        out.cmd = std::move(state_->cmds.front());
        state_->cmds.pop_front();
    } else {
        out.ended = state_->senders == 0;
    }
    return out;
}

std::pair<InputCmdSender, InputCmdReceiver> make_input_cmd_queue() {
    auto state = std::make_shared<detail::InputCmdQueueState>();
    return {InputCmdSender(state), InputCmdReceiver(state)};
}

}  // namespace ov::host_session
