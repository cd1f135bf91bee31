/*
 * Carries input commands in order from any number of senders to a receiver through a bounded
 * queue, where a pointer move replaces a move waiting at the tail. Sender and receiver handles
 * share one state behind one mutex, and coroutine and plain-thread senders both go through the
 * same offer step, waiting and offering again while the queue is full. The count of live senders
 * tells the receiver when nothing more can come: it first drains what is queued, then sees the
 * end. Losing the receiver or discarding the queue instead drops what is queued and makes later
 * sends fail.
 */
#include "ov/host_session/input_cmd.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "ov/async/detail/wait_list.h"

namespace ov::host_session {

namespace {

// Any other command, such as a change of active monitor, is no move, so moves on either side of it
// are never merged across it.
bool is_move(const InputCmd& cmd) {
    auto* event = std::get_if<input_cmd::Event>(&cmd);
    return event && std::holds_alternative<proto::InputEvent::MouseMove>(event->event);
}

// Whether `later`, sent right after `queued`, takes its place instead of
// queuing behind it: both are pointer moves.
bool coalesces(const InputCmd& queued, const InputCmd& later) { return is_move(queued) && is_move(later); }

enum class Offer { queued, full, closed };

Status closed_error() { return fail("input command receiver gone"); }

}  // namespace

namespace detail {
struct InputCmdQueueState {
    // A capacity of zero would leave every sender waiting for good, so it becomes one.
    explicit InputCmdQueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    async::detail::Mutex mu;
    async::detail::WaitList waiting_tasks{mu};
    std::condition_variable_any room;   // plain threads waiting to send
    std::condition_variable_any ready;  // the receiver
    std::deque<InputCmd> cmds;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool discarded = false;

    // All of these with `mu` held.
    bool accepting() const { return receiver_alive && !discarded; }
    // Also true once the queue is closed, so that a waiting task wakes and learns it from offer().
    // The conditions must match those of offer(), or a task would sleep through its chance or wake
    // for nothing.
    bool takes_now(const InputCmd& cmd) const {
        return !accepting() || cmds.size() < capacity || (!cmds.empty() && coalesces(cmds.back(), cmd));
    }
    // Moves `cmd` in only when it is queued.
    Offer offer(InputCmd& cmd) {
        if (!accepting()) return Offer::closed;
        // Tried before the capacity check, so a full queue can still take a move: with capacity 2,
        // [click, move A] offered move B becomes [click, move B]. The receiver needs no new
        // signal, as the queue was not empty before.
        if (!cmds.empty() && coalesces(cmds.back(), cmd)) {
            cmds.back() = std::move(cmd);
            return Offer::queued;
        }
        // `cmd` is left untouched here, so the sender can offer it again after waiting.
        if (cmds.size() >= capacity) return Offer::full;
        cmds.push_back(std::move(cmd));
        ready.notify_one();
        return Offer::queued;
    }
    // A discard ends the queue at once; the departure of the last sender ends it only when the
    // queued commands are used up.
    bool ended() const { return discarded || (cmds.empty() && senders == 0); }
    std::optional<InputCmd> pop() {
        if (discarded || cmds.empty()) return std::nullopt;
        InputCmd cmd = std::move(cmds.front());
        cmds.pop_front();
        wake_senders();
        return cmd;
    }
    // Both kinds of waiter are woken, since either may be waiting for room; those that find none
    // wait again.
    void wake_senders() {
        waiting_tasks.wake_all();
        room.notify_all();
    }
    // What is queued, for the caller to drop once the lock is released;
    // whoever waits to send is told to look again.
    std::deque<InputCmd> take_all() {
        std::deque<InputCmd> all;
        all.swap(cmds);
        wake_senders();
        return all;
    }
};
}  // namespace detail

InputCmdSender::InputCmdSender(std::shared_ptr<detail::InputCmdQueueState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
}

// A copy of a moved-from sender is just as empty and is not counted.
InputCmdSender::InputCmdSender(const InputCmdSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
}

InputCmdSender& InputCmdSender::operator=(const InputCmdSender& other) {
    if (this != &other) {
        // The copy adds its own count, which the move then takes over after letting go of the old
        // queue.
        InputCmdSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The count travels with the pointer; the emptied source subtracts nothing when destroyed.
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
    {
        std::lock_guard lock(state_->mu);
        // A receiver asleep on an empty queue would otherwise never learn that no command can
        // come.
        if (--state_->senders == 0) state_->ready.notify_all();
    }
    // Done after the lock is released, because this may free the state together with its mutex.
    state_.reset();
}

asio::awaitable<Status> InputCmdSender::send(InputCmd cmd) const {
    // This own reference keeps the state alive while the coroutine is suspended, even if the
    // sender goes away meanwhile.
    auto s = state_;
    if (!s) co_return fail("input command sender moved from");
    for (;;) {
        Offer offer;
        {
            std::lock_guard lock(s->mu);
            offer = s->offer(cmd);
        }
        if (offer == Offer::queued) co_return Status{};
        if (offer == Offer::closed) co_return closed_error();
        // Being woken promises no place, as another sender may have taken it first; hence the loop
        // back to offer().
        const bool woken = co_await s->waiting_tasks.wait(s, [raw = s.get(), &cmd] { return raw->takes_now(cmd); });
        if (!woken) co_return fail("input command send cancelled");
    }
}

Status InputCmdSender::send_blocking(InputCmd cmd) const {
    if (!state_) return fail("input command sender moved from");
    std::unique_lock lock(state_->mu);
    for (;;) {
        switch (state_->offer(cmd)) {
            case Offer::queued: return {};
            case Offer::closed: return closed_error();
            // The wait releases the lock and has no time limit: it lasts until there is room, the
            // receiver goes or the queue is discarded.
            case Offer::full: state_->room.wait(lock); break;
        }
    }
}

void InputCmdSender::discard() const {
    if (!state_) return;
    // Declared before the lock so that the commands are destroyed after it is released.
    std::deque<InputCmd> dropped;
    std::lock_guard lock(state_->mu);
    state_->discarded = true;
    dropped = state_->take_all();
    state_->ready.notify_all();
}

std::size_t InputCmdSender::queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->cmds.size();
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
    std::deque<InputCmd> dropped;
    {
        std::lock_guard lock(state_->mu);
        // Set before the senders are woken, so they find the queue closed instead of filling it
        // again.
        state_->receiver_alive = false;
        dropped = state_->take_all();
    }
    state_.reset();
}

// Blocks until a command comes or the queue ends, so an empty result means the end. The receiver
// must still hold its queue.
std::optional<InputCmd> InputCmdReceiver::receive() {
    std::unique_lock lock(state_->mu);
    state_->ready.wait(lock, [&] { return !state_->cmds.empty() || state_->ended(); });
    return state_->pop();
}

InputCmdReceiver::Received InputCmdReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    state_->ready.wait_until(lock, deadline, [&] { return !state_->cmds.empty() || state_->ended(); });
    Received out;
    out.cmd = state_->pop();
    // No command and `ended` false means the deadline passed. When a command is returned, the end
    // is left for the next call to report.
    if (!out.cmd) out.ended = state_->ended();
    return out;
}

std::pair<InputCmdSender, InputCmdReceiver> make_input_cmd_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::InputCmdQueueState>(capacity);
    // The sender is counted as it is built, so a new, empty queue does not look ended to the
    // receiver.
    return {InputCmdSender(state), InputCmdReceiver(state)};
}

}  // namespace ov::host_session
