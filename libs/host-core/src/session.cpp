#include "ov/host_core/session.h"

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

#include "log_target.h"
#include "ov/base/thread.h"
#include "ov/e2e_crypto/ephemeral_keypair.h"
#include "ov/host_core/fileop_stub.h"
#include "ov/host_core/input_recv.h"
#include "ov/host_core/task_guard.h"
#include "ov/host_engine/pairing.h"
#include "ov/host_engine/session_subkeys.h"
#include "ov/platform/memory/freed_memory.h"
#include "ov/proto/json.h"
#include "ov/proto/relay_handshake.h"
#include "ov/transport/candidates.h"
#include "ov/transport/quic_endpoint.h"
#include "ov/transport/stream_framing.h"
#include "session_record.h"
#include "threads.h"

namespace ov::host_core {

namespace {

using proto::RelayHello;
using Code = std::optional<proto::SessionCode>;

// How long the end of a session waits for its threads; past it the session
// ends anyway, with the threads left to end on their own.
constexpr std::chrono::seconds kThreadsEndLimit{10};

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

proto::ClientHello::RegisterHost build_registration(const HostAuth& auth, const proto::PublicKey& key,
                                                    std::optional<std::string> name,
                                                    const std::vector<asio::ip::udp::endpoint>& candidates) {
    proto::ClientHello::RegisterHost m;
    m.protocol_version = 4;
    m.e2e_pubkey = key;
    m.display_name = std::move(name);
    for (const auto& c : candidates) m.local_addrs.push_back(transport::endpoint_text(c));
    if (auto* configured = std::get_if<host_auth::Configured>(&auth)) {
        m.desired_code = configured->desired_code;
        m.password = configured->password;
        m.owner_device_id = configured->owner_device_id;
        m.code_mode_access = configured->code_mode_access;
        m.host_fingerprint = configured->host_fingerprint;
    } else {
        const auto& code_only = std::get<host_auth::CodeOnly>(auth);
        m.desired_code = code_only.desired_code;
        m.password = code_only.password;
    }
    return m;
}

Code desired_code(const HostAuth& auth) {
    return std::visit([](const auto& a) { return a.desired_code; }, auth);
}

// "relay error: " and the relay's words, which stay the cause.
Error relay_refused(const std::string& message) {
    return Error(message).set_kind(std::string(kRelayRefusedKind)).context("relay error");
}

// A step with the relay before pairing failed (`what`, the step's context):
// when the relay's side ended the stream or the connection under it, the
// error says so in its kind, whatever the carrier's own words.
Error relay_step_failed(Error error, std::string what) {
    using transport::ConnectionError;
    const std::string& kind = error.kind();
    const bool relay_went = kind == transport::kStreamResetKind || kind == transport::kStreamFinishedKind ||
                            kind == transport::kStreamStoppedKind ||
                            kind == ConnectionError::kind_name(ConnectionError::Kind::application_closed) ||
                            kind == ConnectionError::kind_name(ConnectionError::Kind::transport_closed);
    if (relay_went) error.set_kind(std::string(kRelayClosedKind));
    return std::move(error).context(std::move(what));
}

// The viewer's side of pairing, as the relay told it.
struct Viewer {
    proto::PublicKey key{};
    std::optional<asio::ip::udp::endpoint> addr;
    std::vector<asio::ip::udp::endpoint> local_addrs;
};

asio::awaitable<Result<Viewer>> wait_for_viewer(transport::RecvHalf& control, const Code& code,
                                                const StatusCallback& status) {
    bool connected = false;
    for (;;) {
        auto message = co_await transport::recv_json<RelayHello>(control);
        if (!message) co_return fail(relay_step_failed(std::move(message).error(), "await relay messages"));
        if (std::holds_alternative<RelayHello::WaitingForViewer>(*message)) continue;
        if (std::holds_alternative<RelayHello::PeerConnected>(*message)) {
            connected = true;
            status(host_status::ViewerConnected{code});
            continue;
        }
        if (auto* error = std::get_if<RelayHello::Error>(&*message)) co_return fail(relay_refused(error->message));
        if (std::holds_alternative<RelayHello::Unknown>(*message)) {
            log().warn("ignoring unknown RelayHello variant from relay");
            continue;
        }
        auto* candidate = std::get_if<RelayHello::PeerCandidate>(&*message);
        if (!candidate) co_return fail("unexpected relay message: " + proto::to_json(*message));
        Viewer viewer;
        auto addr = host_engine::parse_socket_addr(candidate->addr);
        if (addr) viewer.addr = *addr;
        else log().warn("bad PeerCandidate addr", "addr", candidate->addr, "error", addr.error().to_string());
        for (const auto& la : candidate->local_addrs) {
            auto parsed = host_engine::parse_socket_addr(la);
            if (parsed) viewer.local_addrs.push_back(*parsed);
            else log().warn("bad PeerCandidate local_addr; skipping", "la", la, "error", parsed.error().to_string());
        }
        if (!connected) co_return fail("relay sent PeerCandidate without PeerConnected");
        viewer.key = candidate->peer_e2e_pubkey;
        co_return viewer;
    }
}

asio::awaitable<void> drain(std::unique_ptr<transport::RecvHalf> recv) {
    std::array<std::uint8_t, 1024> buf{};
    for (;;) {
        auto n = co_await recv->read_some(buf);
        if (!n || *n == 0) co_return;
    }
}

asio::awaitable<void> input_task_body(InputRecvInputs inputs) {
    auto r = co_await input_recv_loop(std::move(inputs));
    if (!r) log().info("input recv loop ended", "error", r.error().to_string());
}

asio::awaitable<Result<transport::QuicStream>> open_direct_stream(transport::QuicConnection& conn,
                                                                 std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (conn.open_bi() || detail::wait_for(limit));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return fail("open_bi: the peer granted no stream within " + std::to_string(limit.count()) + " ms");
}

// The probe and then the open of the stream the session moves to, both
// beside the session's loop: it goes on sending over the relay meanwhile,
// as a peer that never grants a stream would otherwise hold up every frame
// for the open's whole time limit.
asio::awaitable<void> probe_body(std::shared_ptr<transport::QuicEndpoint> endpoint,
                                 std::vector<asio::ip::udp::endpoint> candidates, transport::ProbeOptions options,
                                 std::chrono::milliseconds open_limit, std::shared_ptr<detail::DirectOutcome> outcome) {
    outcome->path = co_await transport::probe_direct_path_multi(std::move(endpoint), std::move(candidates), options);
    if (outcome->path) outcome->stream = co_await open_direct_stream(*outcome->path->connection, open_limit);
}

asio::awaitable<void> all_ended(async::Receiver<std::monostate>& alive) {
    for (;;) {
        auto item = co_await alive.recv();
        if (!item) co_return;
    }
}

// The threads go on using the display's and the sound server's libraries
// until they end, and the process may exit as soon as the session has
// ended: an exit with a thread still inside Xlib frees the library's locks
// under it and corrupts the heap.
asio::awaitable<void> wait_for_threads(async::Receiver<std::monostate>& alive) {
    using namespace asio::experimental::awaitable_operators;
    auto ended = co_await (all_ended(alive) || detail::wait_for(kThreadsEndLimit));
    if (ended.index() != 0) log().warn("session threads still running at the end of the session");
}

// Keeps every cancellation from the waits of the teardown, so that a second
// abort (the page's end, then the application's quit) cannot cut the wait
// for the threads short, and remembers that one came.
struct HoldAborts {
    std::shared_ptr<bool> came;
    asio::cancellation_type_t operator()(asio::cancellation_type_t type) const {
        if (type != asio::cancellation_type::none) *came = true;
        return asio::cancellation_type::none;
    }
};

// What must happen however the session ends, failures and a dropped driver
// included: the capture and audio threads told to stop, the viewer's input
// still queued dropped (it must never reach the next session's display),
// and local input given back when the viewer blocked it (a disabled device
// stays disabled after its client has gone).
struct EndOfSession {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> input_disabled;
    std::shared_ptr<HostControlJobs> jobs;
    host_session::InputCmdSender input;
    void stop_threads() const {
        if (stop) stop->store(true);
        input.discard();
    }
    ~EndOfSession() {
        if (input_disabled && input_disabled->exchange(false) && jobs) jobs->start_input_restore();
        stop_threads();
    }
};

}  // namespace

std::optional<std::string> display_name(const std::function<std::optional<std::string>(const char*)>& getenv) {
    if (auto v = getenv("COMPUTERNAME")) return v;
    if (auto v = getenv("HOSTNAME")) return v;
    return std::nullopt;
}

asio::awaitable<Result<Code>> run_session(SessionParams p, std::shared_ptr<HostCoreServices> services) {
    auto ex = co_await asio::this_coro::executor;
    const StatusCallback& status = p.status;
    status(host_status::Connecting{});

    std::optional<transport::Fingerprint> pin;
    if (p.relay_fingerprint) pin = *p.relay_fingerprint;
    auto endpoint = transport::peer_endpoint_pinned(ex, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), pin);
    if (!endpoint) co_return std::unexpected(std::move(endpoint).error());
    auto ep = *endpoint;

    log().info("connecting to relay", "relay_addr", transport::endpoint_text(p.relay_addr));
    auto connection = co_await ep->connect(p.relay_addr, "localhost");
    if (!connection) co_return fail(std::move(connection).error().context("await connect"));
    auto relay = *connection;
    auto control = co_await relay->open_bi();
    if (!control) co_return fail(relay_step_failed(std::move(control).error(), "open_bi"));
    std::unique_ptr<transport::SendHalf> control_send =
        std::make_unique<transport::QuicSendStream>(std::move(control->send));
    std::unique_ptr<transport::RecvHalf> control_recv =
        std::make_unique<transport::QuicRecvStream>(std::move(control->recv));
    log().info("QUIC handshake complete; registering with relay");

    auto keypair = e2e_crypto::EphemeralKeypair::generate();
    if (!keypair) co_return fail(keypair.error().message());
    const proto::PublicKey host_public = keypair->public_key();
    {
        auto message = build_registration(p.auth, host_public, display_name(services->getenv),
                                          transport::gather_local_candidates(*ep));
        const std::string json = proto::to_json(proto::ClientHello{std::move(message)});
        auto sent = co_await transport::send_framed(*control_send, bytes_of(json));
        if (!sent) co_return fail(relay_step_failed(std::move(sent).error(), "send RegisterHost"));
    }

    Code registered;
    {
        auto first = co_await transport::recv_json<RelayHello>(*control_recv);
        if (!first) co_return fail(relay_step_failed(std::move(first).error(), "recv HostRegistered"));
        if (auto* error = std::get_if<RelayHello::Error>(&*first)) co_return fail(relay_refused(error->message));
        auto* reg = std::get_if<RelayHello::HostRegistered>(&*first);
        if (!reg) co_return fail("unexpected relay message: " + proto::to_json(*first));
        if (reg->requested_was)
            log().warn("desired_code_rejected: relay reassigned because the code was already in use", "rejected",
                       reg->requested_was->display(), "assigned", reg->code.display());
        const auto desired = desired_code(p.auth);
        const bool is_reuse = desired && *desired == reg->code;
        log().info("registered (code mode); waiting for viewer", "code", reg->code.display(), "is_reuse", is_reuse);
        registered = reg->code;
        status(host_status::Registered{registered, is_reuse});
    }

    auto viewer = co_await wait_for_viewer(*control_recv, registered, status);
    if (!viewer) co_return std::unexpected(std::move(viewer).error());
    auto keys = host_engine::derive_session_subkeys(std::move(*keypair), viewer->key, host_public);
    if (!keys) co_return std::unexpected(std::move(keys).error());
    log().info("viewer connected — starting capture + input", "c", registered ? registered->display() : "");

    auto fileop = co_await relay->open_bi();
    if (!fileop) co_return fail(std::move(fileop).error().context("open_bi for file-op stream (host-core stub)"));
    async::spawn(ex, host_core_fileop_stub(std::make_unique<transport::QuicSendStream>(std::move(fileop->send)),
                                           std::make_unique<transport::QuicRecvStream>(std::move(fileop->recv)),
                                           std::move(keys->fileop_h2v), std::move(keys->fileop_v2h)));

    auto cells = host_session::CaptureLoopHandles::with_start_values(/*quality=*/2, /*paused=*/false);
    auto jobs = std::make_shared<HostControlJobs>(services->blocking, services->control);
    auto input_disabled = std::make_shared<std::atomic<bool>>(false);
    auto [input_tx, input_rx] = host_session::make_input_cmd_queue();
    EndOfSession end_of_session{cells.stop, input_disabled, jobs, input_tx};

    auto [event_tx, event_rx] = async::bounded<host_ipc::AgentEvent>(host_session::kAgentEventQueueCapacity);
    auto [alive_tx, alive_rx] = async::bounded<std::monostate>(1);
    auto threads = start_capture_threads(*services, cells, event_tx, input_tx, std::move(input_rx), alive_tx);
    if (!threads) co_return std::unexpected(std::move(threads).error());

    auto [handover_tx, handover_rx] = async::oneshot<RecvStream>();
    TaskGuard guard;
    auto [audio_tx, audio_rx] = async::bounded<audio::EncodedAudioPacket>(detail::kAudioPacketCapacity);
    detail::Streaming s{std::move(keys->primary_h2v), std::move(keys->audio_h2v)};
    s.audio_off = true;

    // From here on the threads run, and every end of the session goes
    // through the teardown below, which waits for them: the viewer gone, a
    // failure, and an abort of the task that awaits the session, which Asio
    // throws at the next co_await and which is caught here.
    Result<Code> outcome = registered;
    std::exception_ptr cut_short;
    try {
        if (p.audio) {
            auto audio = co_await relay->open_bi();
            if (!audio) {
                log().warn("open_bi for audio stream failed; continuing video-only", "error",
                           audio.error().to_string());
            } else {
                s.audio = std::make_unique<transport::QuicSendStream>(std::move(audio->send));
                auto started = start_audio_thread(*services, std::move(audio_tx), cells.stop, alive_tx);
                if (started) {
                    s.audio_off = false;
                    guard.track(
                        async::spawn(ex, drain(std::make_unique<transport::QuicRecvStream>(std::move(audio->recv)))));
                } else {
                    outcome = std::unexpected(std::move(started).error());
                }
            }
        }
        audio_tx.reset();
        alive_tx.reset();

        auto [result_tx, result_rx] = async::bounded<proto::HostControlResult>(kHostControlResultCapacity);
        if (auto monitors = services->enumerate_monitors()) {
            for (auto& m : *monitors) m.is_selected = m.is_primary;
            (void)event_tx.try_send(
                host_ipc::AgentEvent{host_ipc::AgentEvent::MonitorsChanged{{std::move(*monitors)}}});
        } else {
            log().warn("monitor enumeration failed; viewer picker will be empty", "error",
                       monitors.error().to_string());
        }

        InputRecvInputs input{std::move(control_recv), std::move(keys->primary_v2h), std::move(input_tx),
                              std::move(handover_rx), cells, input_disabled, std::move(result_tx), jobs};
        s.input_task = async::spawn(ex, input_task_body(std::move(input)));
        guard.track(s.input_task);

        s.probe_outcome = std::make_shared<detail::DirectOutcome>();
        if (viewer->addr) {
            std::vector<asio::ip::udp::endpoint> candidates{*viewer->addr};
            candidates.insert(candidates.end(), viewer->local_addrs.begin(), viewer->local_addrs.end());
            s.probe_task = async::spawn(ex, probe_body(ep, std::move(candidates), services->probe,
                                                       services->direct_open_limit, s.probe_outcome));
            guard.track(s.probe_task);
            s.direct_handover = std::move(handover_tx);
        } else {
            handover_tx.reset();
        }

        event_tx.reset();
        s.events = std::move(event_rx);
        s.audio_packets = std::move(audio_rx);
        s.results = std::move(result_rx);
        s.force_keyframe = cells.force_keyframe;
        s.video_hold = cells.video_hold;
        s.bitrate_kbps = cells.bitrate_kbps;
        s.status = status;
        detail::start_writer(s, std::move(control_send));
        s.last_report = std::chrono::steady_clock::now();

        if (outcome) co_await detail::main_loop(s);
    } catch (...) {
        cut_short = std::current_exception();
    }

    // Teardown. It runs to its end with no cancellation let through: the
    // abort that came (or comes meanwhile) is held and passed on after it.
    auto aborted = std::make_shared<bool>(false);
    *aborted = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    co_await asio::this_coro::reset_cancellation_state(HoldAborts{aborted});
    if (input_disabled->exchange(false)) jobs->start_input_restore();
    end_of_session.stop_threads();
    s.events = {};
    s.input_task.abort();
    // A session that ended by itself ends its streams and gives the viewer a
    // moment to read what is still on its way. One that was aborted, which
    // the application does to start the next at once, lets the relay go at
    // once: the next registration asks for this session's code, and the
    // relay frees it only when this connection has closed.
    if (!*aborted) {
        if (s.writer) co_await s.writer->finish();
    }
    if (s.direct) s.direct->close(0, "session end");
    if (!*aborted) co_await detail::wait_for(std::chrono::milliseconds(200));
    relay->close(0, "session end");
    co_await wait_for_threads(alive_rx);
    // What the ended threads freed (encoder, pictures, sound buffers) lies
    // in the heaps they used; left there it would add up, session after
    // session, in a process that lives on.
    platform::memory::give_back_freed_memory();
    // A direct-path dial that an aborted probe left in its handshake would
    // hold the endpoint, and with it the runner's thread and the quit,
    // until the handshake timed out.
    ep->close();
    // The caller's later waits take aborts again.
    co_await asio::this_coro::reset_cancellation_state();
    if (cut_short) std::rethrow_exception(cut_short);
    if (*aborted) throw std::system_error(asio::error::operation_aborted, "session aborted");
    co_return outcome;
}

}  // namespace ov::host_core
