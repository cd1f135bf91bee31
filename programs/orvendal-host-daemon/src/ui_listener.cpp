#include "ov/host_daemon/ui_listener.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "hello_io.h"
#include "ov/async/task.h"
#include "ov/base/log.h"
#include "ov/host_daemon/provision.h"
#include "ov/host_ipc/handshake.h"
#include "ov/host_ipc/ui_bound.h"
#include "ov/host_ipc/framing.h"
#include "ov/proto/json.h"
#include "text_forms.h"

namespace ov::host_daemon::ui_listener {

namespace {

const ov::log::Target kLog{"orvendal_host_daemon::ui_listener"};

constexpr const char* kNoLongerAllowed = "the connection's user is no longer root or the console user";
constexpr const char* kFailedHandshake = "ui socket: closed connections that failed the handshake";

using namespace asio::experimental::awaitable_operators;
using host_ipc::Hello;
using host_ipc::HelloAck;
using host_ipc::UiBound;
using host_ipc::UiEvent;

selfinit::SessionPlan plan_from(const UiBound::StartCodeSession& r) {
    selfinit::SessionPlan plan;
    plan.relay_addr = r.relay_addr;
    plan.password = r.password;
    plan.relay_tls_fingerprint = r.relay_tls_fingerprint;
    plan.desired_code = r.desired_code;
    plan.code_mode_access = r.code_mode_access;
    if (r.owner_device_id) plan.owner_device_id = parse_uuid_any_form(*r.owner_device_id);
    plan.allow_audio = r.allow_audio;
    plan.remove_remote_wallpaper = r.remove_remote_wallpaper;
    plan.show_remote_cursor = r.show_remote_cursor;
    plan.rotate_password_on_disconnect = r.rotate_password_on_disconnect;
    plan.rotate_code_on_disconnect = r.rotate_code_on_disconnect;
    plan.lock_host_on_disconnect = r.lock_host_on_disconnect;
    plan.allow_input_blocking = r.allow_input_blocking;
    plan.allow_blackout = r.allow_blackout;
    plan.allow_clipboard = r.allow_clipboard;
    plan.allow_file_transfer = r.allow_file_transfer;
    return plan;
}

UiEvent config_reply(DaemonEnv& env) {
    auto loaded = env.state.load();
    DaemonState state = loaded ? std::move(*loaded) : DaemonState{};
    UiEvent::Config config;
    config.conductor_url = env.conductor_url(state);
    config.has_credential = state.device_credential.has_value();
    config.device_public_id_raw = state.device_public_id_raw;
    config.organization_name = state.organization_name;
    config.organization_logo_url = state.organization_logo_url;
    config.deployment_logo_url = state.deployment_logo_url;
    return config;
}

asio::awaitable<UiEvent> provision_reply(const UiBound::ProvisionWithToken& r, const Shared& shared) {
    DaemonEnv& env = *shared.env;
    std::string url;
    if (r.conductor_url) {
        url = *r.conductor_url;
    } else if (auto state = env.state.load()) {
        url = env.conductor_url(*state);
    }
    // Bound to a name first: GCC 12 mishandles temporaries that need
    // destruction inside a co_await expression.
    auto exchange = [&env, url, token = r.install_token] { return provision::exchange_install_token(env, url, token); };
    auto exchanged = co_await env.blocking.run(std::move(exchange));
    UiEvent::ProvisionResult result;
    if (!exchanged) {
        result.error = outer_text(exchanged.error());
        co_return result;
    }
    auto loaded = env.state.load();
    DaemonState state = loaded ? std::move(*loaded) : DaemonState{};
    shared.wake->notify_one();
    result.ok = true;
    result.device_public_id_raw = state.device_public_id_raw;
    result.organization_name = state.organization_name;
    co_return result;
}

// The reply to one request, if it has one.
// `peer`: the connection's user, whose plan a stored one is.
asio::awaitable<std::optional<UiEvent>> handle(const UiBound& request, uid_t peer, const Shared& shared) {
    switch (request.index()) {
        case 0:
            co_return UiEvent{UiEvent::Pong{}};
        case 2: {
            auto plan = plan_from(std::get<UiBound::StartCodeSession>(request));
            kLog.info("orvendal-host StartCodeSession; storing session plan + nudging session manager", "relay",
                      plan.relay_addr, "anonymous", !plan.owner_device_id.has_value(), "has_code",
                      plan.desired_code.has_value());
            shared.plan->store(std::move(plan), peer);
            shared.wake->notify_one();
            co_return std::nullopt;
        }
        case 3:
            kLog.info("orvendal-host requested stop; clearing session request");
            shared.plan->clear();
            shared.wake->notify_one();
            co_return std::nullopt;
        case 5:
            co_return config_reply(*shared.env);
        case 7: {
            auto reply = co_await provision_reply(std::get<UiBound::ProvisionWithToken>(request), shared);
            co_return reply;
        }
        default: {
            static constexpr const char* kKinds[] = {"ping",           "query_status",       "start_code_session",
                                                     "stop_session",   "set_machine_config", "query_config",
                                                     "rotate_password", "provision_with_token"};
            kLog.debug("ui request not handled in v1", "other", kKinds[request.index()]);
            co_return std::nullopt;
        }
    }
}

// The connection places, counted for each user: a user who fills its own
// keeps no other user out, root least of all. Only users with a connection
// open are remembered.
struct ConnPlaces {
    std::mutex mu;
    std::map<uid_t, std::size_t> held;
};

// Holds one of its user's places while its connection runs.
struct ConnPlace {
    ConnPlace(std::shared_ptr<ConnPlaces> p, uid_t u) : places(std::move(p)), uid(u) {}
    ~ConnPlace() {
        std::lock_guard lock(places->mu);
        if (--places->held[uid] == 0) places->held.erase(uid);
    }
    std::shared_ptr<ConnPlaces> places;
    uid_t uid;
};

// A place for a connection of `uid`, or none while that user has all of its own.
std::shared_ptr<ConnPlace> take_place(const std::shared_ptr<ConnPlaces>& places, uid_t uid) {
    {
        std::lock_guard lock(places->mu);
        auto& held = places->held[uid];
        if (held >= kMaxConnections) return nullptr;
        ++held;
    }
    return std::make_shared<ConnPlace>(places, uid);
}

// The requests of one connection past its handshake, until the peer ends
// them, sends one that cannot be read or is no longer allowed.
asio::awaitable<Status> read_requests(host_ipc::UnixSocket& socket, async::Sender<UiEvent>& replies,
                                      const PeerCheck& still_allowed, const Shared& shared) {
    for (;;) {
        auto request = co_await host_ipc::read_framed<UiBound>(socket);
        if (!request) co_return fail(std::move(request).error());
        if (!still_allowed()) {
            kLog.info("ui socket: closing the connection of a user that is no longer root or the console user",
                      "uid", still_allowed.uid);
            co_return fail(kNoLongerAllowed);
        }
        auto reply = co_await handle(*request, still_allowed.uid, shared);
        if (reply) {
            const bool queued = co_await replies.send(std::move(*reply));
            (void)queued;  // the writer has gone: the reply is dropped
        }
    }
}

asio::awaitable<void> run_conn(std::shared_ptr<host_ipc::UnixSocket> socket, async::WatchReceiver<Snapshot> status,
                               Shared shared, std::shared_ptr<ConnPlace> place) {
    auto ended = co_await serve_conn(socket, std::move(status), std::move(shared));
    if (!ended) kLog.debug("ui connection ended", "error", outer_text(ended.error()));
    std::error_code ignored;
    socket->close(ignored);
    place.reset();
}

}  // namespace

asio::awaitable<Status> serve_conn(std::shared_ptr<host_ipc::UnixSocket> socket,
                                   async::WatchReceiver<Snapshot> status, Shared shared) {
    auto peer = peer_uid(*socket);
    if (!peer) co_return fail(std::move(peer).error());
    // Asked again before every request and every event: a user who has left
    // the console must not see the next user's code and password, nor store
    // a plan for their screen.
    const PeerCheck still_allowed{shared.access, *peer};
    // A failed handshake is reported as a refusal is: a user's silent or
    // garbled connections, however many, cost a line per period.
    auto& reports = shared.access->ui_refusals();
    auto hello = co_await read_hello(*socket, shared.env->periods.hello_timeout);
    if (!hello) {
        reports.refused(socket->get_executor(), kLog, kFailedHandshake, *peer, hello.error().to_string());
        co_return fail(std::move(hello).error());
    }
    if (!still_allowed()) co_return fail(kNoLongerAllowed);
    if (host_ipc::answer_hello(host_ipc::SocketRole::Ui, *hello) != HelloAck{HelloAck::Ok{}}) {
        reports.refused(socket->get_executor(), kLog, kFailedHandshake, *peer,
                        "answered version_mismatch to " + proto::to_json(*hello));
        const HelloAck mismatch{HelloAck::VersionMismatch{}};
        auto written = co_await host_ipc::write_framed(*socket, mismatch);
        co_return written;
    }
    const HelloAck ok{HelloAck::Ok{}};
    auto acked = co_await host_ipc::write_framed(*socket, ok);
    if (!acked) co_return acked;

    auto [replies, queue] = async::bounded<UiEvent>(kReplyQueue);
    auto writer = async::spawn(socket->get_executor(),
                               write_events(socket, std::move(status), std::move(queue), still_allowed));

    // The writer ends before the connection, however the requests end, so
    // that a listener waiting for its connections' ends waits for their
    // writers too; an aborted connection does not wait for its peer to read
    // what is queued. An abort is thrown from the first wait after it: it is
    // caught here and thrown on once the writer has ended.
    Status ended;
    std::exception_ptr thrown;
    try {
        ended = co_await read_requests(*socket, replies, still_allowed, shared);
    } catch (...) {
        thrown = std::current_exception();
    }
    replies.reset();
    const auto cancel = co_await asio::this_coro::cancellation_state;
    const bool aborted = thrown || cancel.cancelled() != asio::cancellation_type::none;
    co_await asio::this_coro::reset_cancellation_state();
    if (!aborted) {
        // What is queued is still written (the peer may have closed only its
        // sending side), but a peer that reads nothing more cannot keep the
        // writer for ever.
        asio::steady_timer limit(co_await asio::this_coro::executor, shared.env->periods.hello_timeout);
        co_await (writer.join() || limit.async_wait(asio::use_awaitable));
    }
    writer.abort();
    co_await writer.join();
    if (thrown) std::rethrow_exception(thrown);
    co_return ended;
}

asio::awaitable<void> serve(asio::local::stream_protocol::acceptor listener, Shared shared) {
    auto places = std::make_shared<ConnPlaces>();
    // The connections' tasks end with the listener: an aborted listener
    // aborts them and waits for their ends, so that none is left suspended
    // in a queue or slot that only it still holds.
    std::vector<async::TaskHandle> connections;
    for (;;) {
        std::error_code ec;
        auto socket = std::make_shared<host_ipc::UnixSocket>(asio::make_strand(listener.get_executor()));
        co_await listener.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted) break;
            kLog.warn("ui accept failed", "error", ec.message());
            continue;
        }
        auto uid = peer_uid(*socket);
        if (!uid) {
            kLog.warn("ui socket: closing a connection whose user cannot be read", "error", uid.error());
            close_connection(*socket);
            continue;
        }
        if (!shared.access->allowed(*uid)) {
            close_connection(*socket);
            shared.access->ui_refusals().refused(
                listener.get_executor(), kLog,
                "ui socket: refused connections of a user that is neither root nor the console user", *uid);
            continue;
        }
        auto place = take_place(places, *uid);
        if (!place) {
            close_connection(*socket);
            shared.access->ui_refusals().refused(listener.get_executor(), kLog,
                                                 "ui socket: closed connections over the user's limit", *uid);
            continue;
        }
        std::erase_if(connections, [](const async::TaskHandle& t) { return t.finished(); });
        connections.push_back(async::spawn(socket->get_executor(),
                                           run_conn(socket, shared.status->subscribe(), shared, std::move(place))));
    }
    co_await asio::this_coro::reset_cancellation_state();
    for (const auto& t : connections) t.abort();
    for (const auto& t : connections) co_await t.join();
}

}  // namespace ov::host_daemon::ui_listener
