/*
 * Keeps one long-lived connection to the local daemon and opens a short one for each message sent
 * to it. spawn starts a thread in run_link, which repeats link_cycle: open_daemon connects, checks
 * who serves the socket and says hello, then each framed UiEvent goes through forward. request
 * runs send_one on the calling thread under a time limit. Both drive their coroutine through
 * run_here on an io_context of their own, so they share no socket. The link sets service_connected
 * in SessionState, which decides whether a session starts through the daemon or in this process.
 */
#include "ov/host_lib/service_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>
#include <variant>

#include "ov/base/log.h"
#include "ov/base/thread.h"
#include "ov/host_ipc/framing.h"
#include "ov/host_ipc/handshake.h"
#include "ov/host_lib/session_event.h"
#include "ov/proto/json.h"

namespace ov::host_lib::service_link {

namespace {

using host_ipc::SessionPhase;
using host_ipc::UiEvent;
using host_ipc::UnixSocket;
using platform::shell::Shell;

const ov::log::Target kLog{"orvendal_host_lib::service_link"};

// The kernel reports the uid behind the socket, so the daemon does not name itself. open_daemon
// calls this before the hello, and a refused peer is sent nothing.
Status check_peer(UnixSocket& socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return fail("connect daemon socket: cannot read the peer's identity: " +
                    std::error_code(errno, std::system_category()).message());
    }
    if (!peer_allowed(cred.uid, ::geteuid())) {
        kLog.warn("daemon socket served by another user; treating the daemon as absent", "peer_uid", cred.uid);
        return fail("connect daemon socket: served by uid " + std::to_string(cred.uid) +
                    ", neither root nor this user");
    }
    return {};
}

// Connect, peer check and hello: a socket ready for messages.
asio::awaitable<Result<UnixSocket>> open_daemon(std::filesystem::path path) {
    auto executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::endpoint endpoint;
    try {
        // asio throws here when the path does not fit the fixed-size field of a Unix socket
        // address.
        endpoint.path(path.string());
    } catch (const std::system_error& e) {
        co_return fail("connect daemon socket: " + e.code().message());
    }
    UnixSocket socket(executor);
    std::error_code ec;
    // With redirect_error a failed connect sets ec and keeps its message; a thrown error would
    // reach run_here and come out only as "unexpected failure".
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("connect daemon socket: " + ec.message());
    if (auto s = check_peer(socket); !s) co_return fail(s.error());
    auto hello = co_await host_ipc::connect_handshake(socket, host_ipc::Hello{host_ipc::hello::Ui{}});
    if (!hello) co_return fail(hello.error());
    co_return socket;
}

struct PhaseView {
    SessionStatus status;
    bool connected_to_relay;
    bool paired_with_viewer;
};

// Both flags follow from the phase alone. Paired gives true for both; a value outside the
// enumerators falls through to Error with both false.
PhaseView view_of(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::Connecting: return {SessionStatus::Connecting, false, false};
        case SessionPhase::Waiting: return {SessionStatus::Waiting, true, false};
        case SessionPhase::Paired: return {SessionStatus::Paired, true, true};
        case SessionPhase::Reconnecting: return {SessionStatus::Reconnecting, true, false};
        case SessionPhase::Idle: return {SessionStatus::Idle, false, false};
        case SessionPhase::Error: return {SessionStatus::Error, false, false};
    }
    return {SessionStatus::Error, false, false};
}

void forward(Shell& shell, SessionState& state, const UiEvent& event) {
    const auto* status = std::get_if<UiEvent::CodeSessionStatus>(&event.variant());
    if (!status) return;  // the other kinds carry nothing the page follows
    const PhaseView view = view_of(status->status);
    // Turns service_connected true with the first session status read, not with the connect. It
    // goes before the session event, so a page that reacts to that event already finds the daemon
    // in charge.
    publish(shell, state, ServiceStatus{true, view.connected_to_relay, view.paired_with_viewer, std::nullopt});
    SessionEvent out;
    out.status = view.status;
    out.code = status->code;
    out.password = status->password;
    out.message = status->message;
    out.rejected_code = status->rejected_code;
    out.viewer_name = status->viewer_name;
    out.viewer_phone = status->viewer_phone;
    out.viewer_avatar = status->viewer_avatar;
    emit(shell, state.latest, out);
}

// One connection of the link; ends only with its error.
asio::awaitable<Status> link_cycle(std::filesystem::path path, Shell& shell, SessionState& state) {
    // path lives in the coroutine frame, but shell and state are references and must outlive the
    // io_context that runs this.
    auto socket = co_await open_daemon(std::move(path));
    if (!socket) co_return fail(socket.error());
    for (;;) {
        auto event = co_await host_ipc::read_framed<UiEvent>(*socket);
        if (!event) co_return fail(event.error());
        forward(shell, state, *event);
    }
}

asio::awaitable<Status> send_one(std::filesystem::path path, host_ipc::UiBound message) {
    auto socket = co_await open_daemon(std::move(path));
    if (!socket) co_return fail(socket.error());
    auto written = co_await host_ipc::write_framed(*socket, message);
    if (!written) co_return fail(written.error());
    std::error_code ignored;
    socket->shutdown(asio::socket_base::shutdown_send, ignored);
    socket->close(ignored);
    co_return Status{};
}

// Runs `work` on `io` until it ends, `limit` passes or `stop` is requested;
// none when it did not end.
std::optional<Status> run_here(asio::io_context& io, asio::awaitable<Status> work,
                               std::optional<std::chrono::milliseconds> limit, std::stop_token stop = {}) {
    // Stays empty when the limit or a stop cuts the run short, which is how callers tell
    // unfinished work from failed work.
    std::optional<Status> result;
    asio::co_spawn(io, std::move(work), [&result](std::exception_ptr failure, Status status) {
        if (failure) result = fail("daemon link: unexpected failure");
        else result = std::move(status);
    });
    // If stop was requested earlier, the callback runs at once and the run below returns without
    // doing work. Its destructor waits for a call in progress on another thread, so io is not
    // touched after the return.
    std::stop_callback on_stop(stop, [&io] { io.stop(); });
    if (limit) io.run_for(*limit);
    else io.run();
    return result;
}

}  // namespace

// With self 1000, peers 0 and 1000 pass and 1001 is refused.
bool peer_allowed(uid_t peer, uid_t self) { return peer == 0 || peer == self; }

std::string to_json(const ServiceStatus& status) {
    std::string out = "{\"connected\":";
    out += status.connected ? "true" : "false";
    out += ",\"connected_to_relay\":";
    out += status.connected_to_relay ? "true" : "false";
    out += ",\"paired_with_viewer\":";
    out += status.paired_with_viewer ? "true" : "false";
    out += ",\"active_user_session\":";
    out += status.active_user_session ? std::to_string(*status.active_user_session) : "null";
    out += "}";
    return out;
}

void publish(Shell& shell, SessionState& state, const ServiceStatus& status) {
    // Stored before the event is sent, and kept even if sending fails; start_session and
    // end_session load it with acquire to choose their road.
    state.service_connected.store(status.connected, std::memory_order_release);
    if (auto s = shell.emit_all(kServiceStatusEvent, to_json(status)); !s)
        kLog.warn("emit service-status failed", "error", s.error());
}

void run_link(Shell& shell, SessionState& state, const LinkOptions& options, std::stop_token stop) {
    auto delay = options.first_delay;
    while (!stop.stop_requested()) {
        publish(shell, state, ServiceStatus{});
        std::optional<Status> ended;
        {
            asio::io_context io;
            ended = run_here(io, link_cycle(options.socket, shell, state), std::nullopt, stop);
        }
        if (stop.stop_requested()) return;
        if (ended && !*ended) kLog.debug("daemon link cycle ended; retrying", "error", ended->error());
        // The delay never goes back down: a daemon that keeps restarting is
        // not hammered, at the price of a slower relink after a long session.
        if (!options.clock->sleep_until(options.clock->now() + delay, stop)) return;
        // With first_delay 1 s and max_delay 5 s the waits are 1, 2, 4, 5 and 5 s.
        delay = std::min(delay * 2, options.max_delay);
    }
}

// shell is captured by reference and must outlive the thread; the closure keeps state alive
// through its shared pointer and owns options.
TaskHandle spawn(Shell& shell, std::shared_ptr<SessionState> state, LinkOptions options) {
    return TaskHandle(std::jthread([&shell, state = std::move(state), options = std::move(options)](std::stop_token stop) {
        ov::set_this_thread_name("ov-daemon-link");
        run_link(shell, *state, options, stop);
    }));
}

// Blocks the caller for up to limit, which covers connect, hello and write together.
Result<UiEvent> request(const std::filesystem::path& socket, host_ipc::UiBound message,
                        std::chrono::milliseconds limit) {
    std::optional<Status> sent;
    {
        asio::io_context io;
        sent = run_here(io, send_one(socket, std::move(message)), limit);
    }
    if (!sent) return fail("daemon did not answer within " + std::to_string(limit.count()) + " ms");
    if (!*sent) return fail(sent->error());
    return UiEvent{UiEvent::Pong{}};
}

}  // namespace ov::host_lib::service_link
