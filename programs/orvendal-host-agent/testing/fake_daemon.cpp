/*
 * Plays the daemon's end of the socket on one io thread, while test threads call the public
 * methods. A serving coroutine accepts one agent, exchanges the hello and records events until a
 * read fails; a second coroutine writes queued commands. Results and the queue are shared under
 * one mutex, with a condition variable to wake waiters. The socket itself is used on the io thread
 * only, so closing and shutting down are posted there.
 */
#include "fake_daemon.h"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <asio/use_awaitable.hpp>
#include <future>

#include "ov/host_ipc/framing.h"
#include "ov/proto/json.h"

namespace ov::host_agent::testing {

using Clock = std::chrono::steady_clock;

// Held by shared_ptr from the daemon object, its thread and both coroutines, so it outlives
// whichever ends first.
struct FakeDaemon::State {
    asio::io_context io;
    // Runs until the destructor stops it, so that close() and
    // stop_reading() are answered also once the agent has gone.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::local::stream_protocol::acceptor acceptor{io};
    // Empty until an agent is accepted. It is not guarded by the mutex: only code on the io thread
    // touches it.
    std::optional<host_ipc::UnixSocket> socket;
    host_ipc::HelloAck answer;

    // Guards the fields below it. Change them under the lock, then call notify, or a waiter may
    // sleep on.
    mutable std::mutex mu;
    std::condition_variable changed;
    std::optional<host_ipc::Hello> hello;
    std::vector<ReceivedEvent> events;
    bool eof = false;
    std::string read_error;
    // Frames given to send() and not yet written, in order; one writer.
    std::deque<std::string> outgoing;
    // True from the moment a writer is started until it finds the queue empty; this keeps it to
    // one writer at a time.
    bool writing = false;
    bool closed = false;

    void notify() { changed.notify_all(); }
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<FakeDaemon::State> s) {
    std::error_code ec;
    host_ipc::UnixSocket socket = co_await s->acceptor.async_accept(asio::use_awaitable);
    s->socket.emplace(std::move(socket));
    auto hello = co_await host_ipc::read_framed<host_ipc::Hello>(*s->socket);
    if (!hello) co_return;
    {
        // The inner scope releases the lock before the next co_await; a suspended coroutine
        // holding it would block the test threads.
        std::lock_guard lock(s->mu);
        s->hello = *hello;
    }
    s->notify();
    if (!co_await host_ipc::write_framed(*s->socket, s->answer)) co_return;
    if (!std::holds_alternative<host_ipc::HelloAck::Ok>(s->answer)) {
        s->socket->close(ec);
        co_return;
    }
    for (;;) {
        auto event = co_await host_ipc::read_agent_frame(*s->socket);
        // Taken only after the read has finished and released at the end of each round, so it is
        // never held while waiting for the agent.
        std::lock_guard lock(s->mu);
        if (!event) {
            // Set for any failed read, not just a clean end; read_error tells them apart.
            s->eof = true;
            s->read_error = event.error().to_string();
            s->notify();
            co_return;
        }
        s->events.push_back({std::move(*event), Clock::now()});
        s->notify();
    }
}

}  // namespace

FakeDaemon::FakeDaemon(std::filesystem::path socket_path, host_ipc::HelloAck answer)
    : state_(std::make_shared<State>()) {
    std::filesystem::create_directories(socket_path.parent_path());
    state_->answer = std::move(answer);
    state_->acceptor.open(asio::local::stream_protocol());
    // Binding fails if the path already exists, and nothing here removes the socket file. Delete
    // it before putting a second daemon on the same path.
    state_->acceptor.bind(asio::local::stream_protocol::endpoint(socket_path.string()));
    state_->acceptor.listen();
    asio::co_spawn(state_->io, serve(state_), asio::detached);
    // Started last: the socket is already listening when the constructor returns, so an agent
    // launched next can connect at once.
    thread_ = std::thread([s = state_] { s->io.run(); });
}

FakeDaemon::~FakeDaemon() {
    {
        std::lock_guard lock(state_->mu);
        // Releases callers blocked in send_raw or flush, which the stopped io thread would no
        // longer wake.
        state_->closed = true;
    }
    state_->notify();
    state_->io.stop();
    thread_.join();
}

std::optional<host_ipc::Hello> FakeDaemon::wait_hello(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mu);
    state_->changed.wait_for(lock, timeout, [&] { return state_->hello.has_value(); });
    return state_->hello;
}

std::optional<ReceivedEvent> FakeDaemon::wait_event(const std::function<bool(const host_ipc::AgentEvent&)>& match,
                                                    std::chrono::milliseconds timeout, std::size_t from,
                                                    std::size_t* index) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(state_->mu);
    std::size_t next = from;
    for (;;) {
        for (; next < state_->events.size(); ++next) {
            // The predicate runs with the mutex held, so it must not call back into this object.
            // Since `next` is kept across waits, each event is offered to it once.
            if (match(state_->events[next].event)) {
                if (index) *index = next;
                return state_->events[next];
            }
        }
        // Tested after the scan, so events recorded before the stream ended are still found.
        if (state_->eof) return std::nullopt;
        // A timeout gives up only if nothing new is left to scan; an event that came in right at
        // the deadline still gets its turn.
        if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout && next >= state_->events.size())
            return std::nullopt;
    }
}

std::vector<ReceivedEvent> FakeDaemon::events() const {
    std::lock_guard lock(state_->mu);
    return state_->events;
}

std::size_t FakeDaemon::event_count() const {
    std::lock_guard lock(state_->mu);
    return state_->events.size();
}

bool FakeDaemon::wait_agent_eof(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->eof; });
}

std::string FakeDaemon::read_error() const {
    std::lock_guard lock(state_->mu);
    return state_->read_error;
}

namespace {

// The one writer of the socket: frames go out whole and in the order they
// were given, however long the agent takes to read them.
asio::awaitable<void> write_outgoing(std::shared_ptr<FakeDaemon::State> s) {
    for (;;) {
        std::string frame;
        {
            std::lock_guard lock(s->mu);
            // Without a connected agent the queued frames are dropped, so wait for the hello
            // before sending.
            if (s->outgoing.empty() || !s->socket) {
                s->writing = false;
                s->outgoing.clear();
                s->notify();
                co_return;
            }
            // Only the text is moved out. The emptied entry stays at the front until the write
            // ends, so a frame being written still counts towards kUnwrittenLimit.
            frame = std::move(s->outgoing.front());
        }
        std::error_code ec;
        co_await asio::async_write(*s->socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
        std::lock_guard lock(s->mu);
        s->outgoing.pop_front();
        // After a failed write the rest is dropped, and the next round ends the writer.
        if (ec) s->outgoing.clear();
        s->notify();
    }
}

}  // namespace

void FakeDaemon::send(const host_ipc::AgentBound& command) { send_raw(proto::to_json(command)); }

void FakeDaemon::send_raw(std::string body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    // Four length bytes, highest first, precede the body: 300 bytes give 0, 0, 1, 44.
    std::string frame{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    frame += body;
    std::unique_lock lock(state_->mu);
    // The daemon's own queues towards the agent are bounded: so is this one.
    state_->changed.wait(lock, [&] { return state_->outgoing.size() < kUnwrittenLimit || state_->closed; });
    if (state_->closed) return;
    state_->outgoing.push_back(std::move(frame));
    if (state_->writing) return;
    // Set under the same lock as the test above, so two senders cannot both start a writer.
    state_->writing = true;
    asio::co_spawn(state_->io, write_outgoing(state_), asio::detached);
}

void FakeDaemon::flush() {
    std::unique_lock lock(state_->mu);
    // Written means handed to the socket; the agent may not have read it yet.
    state_->changed.wait(lock, [&] { return !state_->writing || state_->closed; });
}

void FakeDaemon::close() {
    std::promise<void> done;
    // The lambda captures locals by reference, which holds because this call waits for the promise
    // before returning.
    asio::post(state_->io, [&] {
        std::error_code ec;
        if (state_->socket) state_->socket->close(ec);
        {
            std::lock_guard lock(state_->mu);
            state_->closed = true;
        }
        state_->notify();
        done.set_value();
    });
    done.get_future().wait();
}

void FakeDaemon::stop_reading() {
    std::promise<void> done;
    asio::post(state_->io, [&] {
        std::error_code ec;
        // Only the receiving side is shut down and `closed` stays false, so later sends still go
        // out.
        if (state_->socket) state_->socket->shutdown(host_ipc::UnixSocket::shutdown_receive, ec);
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace ov::host_agent::testing
