#include "ov/host_engine/relay_writer.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "engine_log.h"
#include "ov/async/first_of.h"
#include "ov/transport/encrypted_stream.h"
#include "ov/host_engine/session_frame.h"

namespace ov::host_engine {

namespace {

using Clock = VideoPacer::Clock;

struct WriterState {
    e2e_crypto::AeadKey key;
    SendStream current;
    SendStream standby;
    bool on_direct = false;
    bool fallback_used = false;
    // Every frame is sealed into this one buffer, whichever stream it goes to.
    transport::SealBuffer sealing;
    VideoPacer pacer{Clock::now()};
    // What the agent was last asked for; it starts free, at its quality's rate.
    VideoPacer::SourceRequest told{.held = false, .kbps = VideoPacer::kMaxKbps};
};

asio::awaitable<Status> write_item(WriterState& w, RelayOut item, const ForwardPolicy& policy) {
    if (auto* e = std::get_if<RelayOut::Event>(&item))
        co_return co_await forward_agent_event(std::move(e->event), *w.current, w.key, w.sealing, policy);
    if (auto* r = std::get_if<RelayOut::HostControlResult>(&item))
        co_return co_await forward_host_control_result(std::move(r->cmd), std::move(r->error), *w.current,
                                                       w.key, w.sealing);
    auto sent = co_await write_frame(*w.current, w.key, w.sealing, 0, VIDEO_FLAG_SWAP_MARKER, {});
    if (sent) engine_log().info("relay_writer: wrote encrypted VIDEO_FLAG_SWAP_MARKER on relay (pre-swap)");
    co_return sent;
}

// The one-shot fallback after a failed write on the direct stream: true when
// the writer goes on, on the relay.
bool fall_back(WriterState& w, const Error& error, async::Sender<host_ipc::AgentBound>& agent) {
    if (!w.on_direct || w.fallback_used || !w.standby) return false;
    engine_log().warn("direct send failed; falling back to relay (one-shot)", "error", error);
    w.current = std::move(w.standby);
    w.on_direct = false;
    w.fallback_used = true;
    // The viewer's decoder lost frames; a key frame repairs the picture.
    // Offered only: the writer never waits on the agent.
    (void)agent.try_send(host_ipc::AgentBound{host_ipc::AgentBound::ForceKeyframe{}});
    return true;
}

// Writes the pictures the pacer lets go now, then passes on what it asks of
// the agent. An error only when the writer must end.
asio::awaitable<Status> write_video(WriterState& w, RelayWriterInputs& in) {
    for (;;) {
        auto frame = w.pacer.next(w.current->path_figures(), Clock::now());
        if (!frame) break;
        auto sent = co_await forward_agent_event(host_ipc::AgentEvent{std::move(*frame)}, *w.current, w.key,
                                                 w.sealing, in.policy);
        if (!sent && !fall_back(w, sent.error(), in.agent)) co_return sent;
    }
    const auto request = w.pacer.source_request();
    if (in.video_source && request != w.told) {
        in.video_source->send(request);
        w.told = request;
    }
    if (w.pacer.take_keyframe_request(Clock::now())) {
        engine_log().debug("relay_writer: stale video dropped; asking the agent for a key frame", "dropped",
                           w.pacer.counts().dropped);
        (void)in.agent.try_send(host_ipc::AgentBound{host_ipc::AgentBound::ForceKeyframe{}});
    }
    co_return Status{};
}

asio::awaitable<void> take_direct(WriterState& w, SendStream direct) {
    w.standby = std::move(w.current);
    w.current = std::move(direct);
    w.on_direct = true;
    // The viewer accepts the new stream only when bytes arrive on it; the
    // keepalive makes that happen before the first real frame.
    const auto keepalive = keepalive_frame();
    auto sent = co_await transport::send_sealed(*w.current, w.key, w.sealing, keepalive);
    if (!sent)
        engine_log().warn("post-swap keepalive write failed; viewer may sit on accept_bi until first real frame",
                          "error", sent.error());
    engine_log().info("relay_writer: swapped to direct send stream; relay kept as standby");
}

asio::awaitable<void> sleep_until(Clock::time_point at) {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    asio::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Waits for the first of: an item on the queue, a stream on the hand-over
// (while it is open), the stream draining far enough for waiting video, and
// the pacer's next deadline. None of them takes anything, so the ones that
// lose the race lose nothing. False when the writer's task was aborted.
asio::awaitable<bool> wait_for_work(WriterState& w, async::Receiver<RelayOut>& queue,
                                    async::Receiver<SendStream>* handover) {
    const auto drain_to = w.pacer.drain_target();
    const auto deadline = w.pacer.next_deadline();
    if (!handover && !drain_to && !deadline) co_return co_await queue.ready();
    std::vector<asio::awaitable<void>> waits;
    waits.push_back(async::without_value(queue.ready()));
    if (handover) waits.push_back(async::without_value(handover->ready()));
    if (drain_to) waits.push_back(w.current->drained_to(*drain_to));
    if (deadline) waits.push_back(sleep_until(*deadline));
    co_await async::first_of(std::move(waits));
    // A cancelled wait stays cancelled: the task was aborted.
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
}

asio::awaitable<void> finish_quietly(SendStream& stream) {
    if (!stream) co_return;
    auto finished = co_await stream->finish();
    (void)finished;  // the viewer may be gone already; nothing to do about it
    stream.reset();
}

}  // namespace

asio::awaitable<Status> relay_writer_loop(RelayWriterInputs in) {
    WriterState w{std::move(in.key), std::move(in.control), nullptr, false, false, {}};
    bool handover_open = true;
    Status outcome;

    for (;;) {
        if (auto video = co_await write_video(w, in); !video) {
            outcome = std::move(video);
            break;
        }
        std::optional<RelayOut> item = in.queue.try_recv();
        if (!item) {
            if (in.queue.ended()) break;
            if (handover_open) {
                if (auto direct = in.send_handover.try_recv()) {
                    co_await take_direct(w, std::move(*direct));
                    continue;
                }
                if (in.send_handover.ended()) {
                    handover_open = false;
                    in.send_handover.reset();
                    continue;
                }
            }
            const bool woken = co_await wait_for_work(w, in.queue, handover_open ? &in.send_handover : nullptr);
            if (!woken) break;
            continue;
        }

        if (auto* e = std::get_if<RelayOut::Event>(&*item)) {
            if (auto* frame = std::get_if<host_ipc::AgentEvent::Frame>(&e->event.variant())) {
                w.pacer.offer(std::move(*frame), Clock::now());
                continue;
            }
        }
        auto sent = co_await write_item(w, std::move(*item), in.policy);
        if (sent || fall_back(w, sent.error(), in.agent)) continue;
        outcome = std::move(sent);
        break;
    }

    co_await finish_quietly(w.standby);
    in.agent.reset();
    in.send_handover.reset();
    in.video_source.reset();
    w.current.reset();
    in.queue.reset();
    co_return outcome;
}

}  // namespace ov::host_engine
