/*
 * Runs one viewer session as a single coroutine that prepares step by step, spawns detached tasks
 * and then waits. Bounded queues join the tasks: agent events pass through the agent reader to the
 * relay writer, with audio on a queue of its own, and viewer input passes through the relay reader
 * and the input router to the agent writer. Each main task runs inside a watcher that reports its
 * end to one shared queue, and the first report starts the clean-up. Senders and guards kept in
 * the coroutine's frame decide what closes when it returns or is dropped.
 */
#include "ov/host_daemon/broker/run_session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <optional>
#include <variant>

#include "broker_log.h"
#include "ov/e2e_crypto/ephemeral_keypair.h"
#include "ov/host_daemon/broker/agent_tasks.h"
#include "ov/host_daemon/broker/input_router.h"
#include "ov/host_daemon/broker/side_tasks.h"
#include "ov/host_engine/p2p_upgrade.h"
#include "ov/host_engine/pairing.h"
#include "ov/host_engine/registration.h"
#include "ov/host_engine/relay_connection.h"
#include "ov/host_engine/relay_reader.h"
#include "ov/host_engine/relay_writer.h"
#include "ov/host_engine/session_frame.h"
#include "ov/host_engine/session_subkeys.h"
#include "ov/host_engine/stream_priority.h"
#include "ov/transport/encrypted_stream.h"

namespace ov::host_daemon::broker {
namespace {

using host_engine::RecvStream;
using host_engine::SendStream;
using host_ipc::AgentBound;
using host_ipc::SessionPhase;

// The five tasks whose end ends the session, and the shutdown signal.
enum class Ending { relay_writer, relay_reader, agent_reader, agent_writer, input_router, shutdown };

// Log text for each way a run can end; the return after the switch covers a value outside the
// enumerators, so there is a result on each path.
const char* ending_text(Ending e) {
    switch (e) {
        case Ending::relay_writer: return "relay writer ended";
        case Ending::relay_reader: return "relay reader ended";
        case Ending::agent_reader: return "agent reader ended";
        case Ending::agent_writer: return "agent writer ended";
        case Ending::input_router: return "input router ended";
        case Ending::shutdown: return "broker shutdown signalled";
    }
    return "session ended";
}

// One watcher's report. The error is set only for a relay task that returned a failed Status; the
// agent tasks, the router and the shutdown signal end without one.
struct Ended {
    Ending which;
    std::optional<Error> error;
};
using EndedTx = async::Sender<Ended>;

// The task is lazy: it starts only at the co_await here, so it runs on the executor its watcher
// was spawned on. A failed Status becomes part of the report, because the detached spawn would
// otherwise discard it.
asio::awaitable<void> watch_status(asio::awaitable<Status> task, Ending which, EndedTx ended) {
    auto result = co_await std::move(task);
    Ended e{which, result ? std::nullopt : std::optional<Error>(result.error())};
    auto sent = co_await ended.send(std::move(e));
    (void)sent;
}

// Like watch_status, for a task that returns nothing: that it ended is all there is to report.
asio::awaitable<void> watch_void(asio::awaitable<void> task, Ending which, EndedTx ended) {
    co_await std::move(task);
    Ended e{which, std::nullopt};
    auto sent = co_await ended.send(std::move(e));
    (void)sent;
}

// Any change of the slot, or its writer going away, is the signal.
asio::awaitable<void> watch_shutdown(async::WatchReceiver<bool> shutdown, EndedTx ended) {
    auto changed = co_await shutdown.changed();
    (void)changed;
    Ended e{Ending::shutdown, std::nullopt};
    auto sent = co_await ended.send(std::move(e));
    (void)sent;
}

// Keeps only the digits, so two spellings of one code compare equal: "123 456" and "123-456" both
// give "123456". No code gives an empty string, which differs from any code that has a digit.
std::string digits_of(const std::optional<std::string>& code) {
    std::string out;
    if (code)
        for (char c : *code)
            if (c >= '0' && c <= '9') out += c;
    return out;
}

host_engine::Registration registration_of(const selfinit::SessionPlan& plan, const BrokerEnv& env) {
    host_engine::Registration r;
    r.password = plan.password;
    r.desired_code = plan.desired_code;
    if (plan.owner_device_id) r.owner_device_id = plan.owner_device_id->to_string();
    r.code_mode_access = plan.code_mode_access;
    r.display_name = env.display_name;
    r.host_fingerprint = env.host_fingerprint;
    return r;
}

// Borrows the stream and the key for one frame: the caller must keep both in place until this
// returns, and only then move them into the audio writer.
asio::awaitable<Status> write_wake_frame(transport::SendHalf& stream, e2e_crypto::AeadKey& key) {
    const auto wake = host_engine::audio_wake_frame();
    transport::EncryptedSender sender(stream, key);
    co_return co_await sender.send(wake);
}

// However the run ends (returned, failed, or dropped by the session manager
// for a newer agent), the relay connection and every direct one on the
// session's endpoint close with an application close. The watchers and the
// tasks' streams hold them too, and keep-alives would otherwise keep the
// relay's registration, or a viewer driving the agent through tasks of a
// session that has ended, alive.
struct CloseOnExit {
    std::shared_ptr<transport::QuicConnection> connection;
    std::shared_ptr<transport::QuicEndpoint> endpoint;
    CloseOnExit(std::shared_ptr<transport::QuicConnection> c, std::shared_ptr<transport::QuicEndpoint> e)
        : connection(std::move(c)), endpoint(std::move(e)) {}
    // A copy would close the connections when it went away, while the session still ran.
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;
    ~CloseOnExit() {
        // Either pointer may be null. The relay connection is closed first, with a reason of its
        // own, and then the endpoint with whatever else is open on it.
        if (connection) connection->close(0, "session ended");
        if (endpoint) endpoint->close();
    }
};

// Takes the sender by reference, so the caller's agent_tx must live through the wait. A failed
// send is ignored: with the agent writer gone there is nobody left to tell.
asio::awaitable<void> send_ignoring_close(async::Sender<AgentBound>& agent, AgentBound command) {
    auto sent = co_await agent.send(std::move(command));
    (void)sent;
}

}  // namespace

asio::awaitable<Status> run_session(selfinit::SessionPlan plan, agent_link::AgentConn agent,
                                    async::WatchReceiver<bool> shutdown, imp::PhaseCallback phase, BrokerEnv env) {
    auto executor = co_await asio::this_coro::executor;
    phase(SessionPhase::Connecting);

    auto keypair = e2e_crypto::EphemeralKeypair::generate();
    if (!keypair) co_return fail("generate session key pair");
    // Copied out because the key pair itself is moved into the key derivation later, while the
    // public half is needed there as well as for the registration.
    const proto::PublicKey host_public = keypair->public_key();

    auto connected = co_await host_engine::connect_to_relay(plan.relay_addr, plan.relay_tls_fingerprint);
    if (!connected) co_return std::unexpected(std::move(connected).error());
    host_engine::RelayConnection relay = std::move(*connected);
    // Set up before the next step that can fail, so that every later return closes the connection.
    // It holds shared pointers of its own, so moving parts of relay into the tasks below does not
    // disturb it.
    const CloseOnExit close_on_exit{relay.connection, relay.endpoint};

    const auto registration = registration_of(plan, env);
    auto registered = co_await host_engine::register_host(relay, registration, host_public);
    if (!registered) co_return std::unexpected(std::move(registered).error());
    phase(SessionPhase::Waiting);

    // The relay may give another code than the one asked for; from then on
    // it is the one a viewer must type.
    const std::string asked = digits_of(plan.desired_code);
    // With "123 456" asked for, an answer of "123456" reports nothing new, while "654321" is
    // passed on with the phase. When no code was asked for, asked is empty and any code with
    // digits is passed on.
    auto progress = [phase, asked](const host_engine::PairProgress& p) {
        if (const auto* reg = std::get_if<host_engine::pair_progress::Registered>(&p)) {
            broker_log().info("relay registered host; waiting for viewer");
            if (digits_of(reg->code) != asked) phase(SessionPhase::Waiting, reg->code);
        }
    };
    // Reads the control stream in place, which is why that stream is moved to the relay reader
    // only after pairing.
    auto outcome = co_await host_engine::wait_for_pair(*relay.control_recv, shutdown, progress);
    if (!outcome) co_return fail(std::move(outcome).error().context("wait_for_pair"));
    if (std::holds_alternative<host_engine::PairShutdown>(*outcome)) {
        broker_log().info("shutdown during pair wait");
        co_return Status{};
    }
    auto paired = std::get<host_engine::Paired>(std::move(*outcome));
    std::optional<std::string> assigned;
    // An empty code, or one with the same digits as the code asked for, leaves assigned unset, and
    // the Paired phase is then reported without a code.
    if (!paired.code.empty() && digits_of(paired.code) != asked) assigned = paired.code;
    phase(SessionPhase::Paired, assigned);
    broker_log().info("viewer paired — brokering agent <-> relay");

    // Uses up the key pair. Each key taken from the result below is moved to the task that works
    // with it, so none of them may be used here after its task is spawned.
    auto keys = host_engine::derive_session_subkeys(std::move(*keypair), paired.viewer_public, host_public);
    if (!keys) co_return fail(std::move(keys).error().context("derive_session_subkeys"));

    auto fileop = co_await relay.connection->open_bi();
    if (!fileop) co_return fail(std::move(fileop).error().context("open_bi file-op"));
    {
        SendStream fs = std::make_unique<transport::QuicSendStream>(std::move(fileop->send));
        RecvStream fr = std::make_unique<transport::QuicRecvStream>(std::move(fileop->recv));
        asio::co_spawn(executor, fileop_stub(std::move(fs), std::move(fr), std::move(keys->fileop_h2v)),
                       asio::detached);
    }

    auto audio = co_await relay.connection->open_bi(host_engine::urgency_for_priority(host_engine::kAudioStreamPriority));
    // The last step that can make the run return an error: from here on trouble is logged or ends
    // the session, and the result is success.
    if (!audio) co_return fail(std::move(audio).error().context("open_bi audio stream"));
    SendStream audio_send = std::make_unique<transport::QuicSendStream>(std::move(audio->send));
    RecvStream audio_recv = std::make_unique<transport::QuicRecvStream>(std::move(audio->recv));
    // Must finish before the audio writer is spawned, because the stream and the key are moved
    // into it below. A failed write does not end the session.
    auto woke = co_await write_wake_frame(*audio_send, keys->audio_h2v);
    if (!woke)
        broker_log().warn("audio stream wake frame write failed", "error", woke.error());
    else
        broker_log().info("opened audio stream + wrote wake frame");

    // audio_tx goes to the agent reader alone, so when that task ends the queue closes, and the
    // audio writer ends with it although nobody waits for it.
    auto [audio_tx, audio_rx] = async::bounded<host_ipc::AgentEvent>(kAudioQueueCapacity);
    asio::co_spawn(executor,
                   audio_writer(std::move(audio_rx), std::move(audio_send), std::move(keys->audio_h2v), plan.allow_audio),
                   asio::detached);

    // The agent reader and the upgrade task get copies of out_tx. The one in this frame keeps the
    // queue open until the run is over, so the agent reader's end does not by itself close it for
    // the relay writer.
    auto [out_tx, out_rx] = async::bounded<host_engine::RelayOut>(host_engine::kRelayOutCapacity);
    auto [send_ho_tx, send_ho_rx] = async::bounded<SendStream>(host_engine::kStreamHandOverCapacity);
    auto [recv_ho_tx, recv_ho_rx] = async::oneshot<RecvStream>();
    auto [audio_ho_tx, audio_ho_rx] = async::bounded<SendStream>(host_engine::kStreamHandOverCapacity);
    auto candidates = host_engine::upgrade_candidates(paired);
    if (!candidates.empty()) {
        host_engine::P2pUpgradeInputs up{std::move(candidates), relay.endpoint, out_tx,          std::move(send_ho_tx),
                                         std::move(recv_ho_tx), std::move(audio_ho_tx), env.probe};
        asio::co_spawn(executor, host_engine::run_p2p_upgrade(std::move(up)), asio::detached);
    } else {
        // With no upgrade task the hand-over senders are dropped at once; left in this frame, they
        // would keep the channels open for the whole run as if a stream could still arrive.
        send_ho_tx = {};
        recv_ho_tx = {};
        audio_ho_tx = {};
    }

    auto [agent_tx, agent_rx] = async::bounded<AgentBound>(kAgentQueueCapacity);
    // Held until the run returns or is dropped: then the agent writer writes
    // what is queued and closes the agent link, so the agent ends with the
    // session even when nothing it sends would reach a task that has learnt
    // of the end.
    auto [run_over_tx, run_over_rx] = async::watch<bool>(false);
    // input_tx is moved to the relay reader alone, so that task's end closes the queue and lets
    // the input router drain it and finish.
    auto [input_tx, input_rx] = async::bounded<proto::InputEvent>(host_engine::kInputQueueCapacity);
    // Six watchers send one report each, so with eight places none of them has to wait for room,
    // even though only the first report is read.
    auto [ended_tx, ended_rx] = async::bounded<Ended>(8);

    // Filled by position: the order must match SessionPolicy's members, or one permission would
    // stand in for another.
    const host_engine::SessionPolicy policy{plan.allow_clipboard, plan.allow_file_transfer, plan.allow_input_blocking,
                                            plan.allow_blackout, plan.allow_audio};
    host_engine::RelayWriterInputs writer{std::move(keys->primary_h2v), std::move(out_rx), std::move(relay.control_send),
                                          std::move(send_ho_rx), agent_tx,
                                          host_engine::ForwardPolicy{plan.allow_clipboard, plan.allow_file_transfer}};
    // An agent that offered video flow control is held while the viewer's
    // path is full and told the bit rate it carries; one that did not is
    // never sent those commands, which it would take for a broken link.
    std::optional<async::WatchReceiver<host_engine::VideoPacer::SourceRequest>> video_source;
    if (agent.video_flow_control) {
        auto [source_tx, source_rx] = async::watch<host_engine::VideoPacer::SourceRequest>({});
        writer.video_source.emplace(std::move(source_tx));
        video_source.emplace(std::move(source_rx));
    }
    asio::co_spawn(executor, watch_status(host_engine::relay_writer_loop(std::move(writer)), Ending::relay_writer, ended_tx),
                   asio::detached);
    host_engine::RelayReaderInputs reader{std::move(keys->primary_v2h), std::move(relay.control_recv),
                                          std::move(recv_ho_rx), std::move(input_tx)};
    asio::co_spawn(executor,
                   watch_status(host_engine::relay_reader_decode_loop(std::move(reader)), Ending::relay_reader, ended_tx),
                   asio::detached);
    // The agent socket belongs to its own strand: both agent tasks run there.
    const auto agent_executor = agent.read_half.executor();
    // The executor was taken out beforehand because the read half is moved away here. The watcher
    // and the reader inside it run on that strand; the report reaches this coroutine through the
    // ended queue.
    asio::co_spawn(agent_executor,
                   watch_void(agent_reader(std::move(agent.read_half), std::move(audio_tx), out_tx),
                              Ending::agent_reader, ended_tx),
                   asio::detached);
    asio::co_spawn(agent_executor,
                   watch_void(agent_writer(std::move(agent.write_half), std::move(agent_rx), std::move(run_over_rx),
                                           env.coalesce_moves, std::move(video_source)),
                              Ending::agent_writer, ended_tx),
                   asio::detached);

    AgentBound unpause{AgentBound::SetPaused{false}};
    // Queued before the input router is spawned, so a pause sent by the viewer always comes after
    // it and is not undone by it.
    auto unpaused = co_await agent_tx.send(std::move(unpause));
    if (!unpaused)
        broker_log().warn("broker: failed to unpause agent on pair");
    else
        broker_log().info("broker: unpaused agent on pair (forces keyframe)");

    asio::co_spawn(executor, keyframe_nudger(agent_tx), asio::detached);
    // Filled by position too: the agent's session_id becomes agent_uid, the user whose graphical
    // session a logoff ends.
    InputRouterInputs router{std::move(input_rx), agent_tx, agent.session_id, policy, env.system,
                             env.root_action_limit};
    asio::co_spawn(executor, watch_void(input_router(std::move(router)), Ending::input_router, ended_tx),
                   asio::detached);
    asio::co_spawn(executor, watch_shutdown(std::move(shutdown), ended_tx), asio::detached);
    // Drops the run's own sender, leaving only the watchers' copies. Should they all go without a
    // report, recv gives none and the clean-up still runs instead of waiting forever.
    ended_tx = {};

    auto first = co_await ended_rx.recv();
    if (first) {
        // An error from a main task is logged here and goes no further; the caller still gets
        // success.
        if (first->error)
            broker_log().info(ending_text(first->which), "error", *first->error);
        else
            broker_log().info(ending_text(first->which));
    }
    ended_rx.close();

    // Named commands: a temporary variant inside a co_await is not safe on
    // every compiler this builds with.
    AgentBound input_on{AgentBound::SetInputDisabled{false}};
    AgentBound blackout_off{AgentBound::SetBlackout{false}};
    AgentBound wallpaper_back{AgentBound::SetWallpaperRemoved{false}};
    // These undo the three host switches a viewer can turn on, whether or not it did. They are
    // queued before the return drops run_over_tx, so a live agent writer still writes them before
    // it closes the link. If the agent writer was the task that ended, its queue is closed and the
    // sends come to nothing.
    co_await send_ignoring_close(agent_tx, std::move(input_on));
    co_await send_ignoring_close(agent_tx, std::move(blackout_off));
    co_await send_ignoring_close(agent_tx, std::move(wallpaper_back));
    co_return Status{};
}

// env is copied into the closure and again into each run, so sessions share none of its strings or
// options. The SystemActions pointer in it is shared and must outlive every run.
imp::SessionRun session_run(BrokerEnv env) {
    return [env](selfinit::SessionPlan plan, agent_link::AgentConn agent, async::WatchReceiver<bool> shutdown,
                 imp::PhaseCallback phase) {
        return run_session(std::move(plan), std::move(agent), std::move(shutdown), std::move(phase), env);
    };
}

}  // namespace ov::host_daemon::broker
