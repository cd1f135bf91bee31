#include "ov/host_engine/relay_writer.h"

#include <asio/this_coro.hpp>
#include <vector>

#include "engine_log.h"
#include "ov/async/first_of.h"
#include "ov/host_engine/primary_writer.h"
#include "ov/host_engine/session_frame.h"

namespace ov::host_engine {

namespace {

// The daemon's part of the primary stream's writer: the agent is told over
// its queue (key frames, offered only: the writer never waits on the agent)
// and its video-source watch (held, bit rate; the latest value only).
PrimaryWriter::Hooks agent_hooks(async::Sender<host_ipc::AgentBound>& agent,
                                 std::optional<async::WatchSender<VideoPacer::SourceRequest>>& video_source) {
    return {
        .ask_source =
            [&video_source](const VideoPacer::SourceRequest& request) {
                if (video_source) video_source->send(request);
            },
        .ask_keyframe =
            [&agent] { (void)agent.try_send(host_ipc::AgentBound{host_ipc::AgentBound::ForceKeyframe{}}); },
        .fell_back =
            [](const Error& why) {
                engine_log().warn("direct send failed; falling back to relay (one-shot)", "error", why);
            },
    };
}

asio::awaitable<Status> write_item(PrimaryWriter& w, RelayOut item, const ForwardPolicy& policy) {
    if (auto* e = std::get_if<RelayOut::Event>(&item)) {
        const PrimaryWriter::Write forward = [&](transport::SendHalf& stream, e2e_crypto::AeadKey& key,
                                                 transport::SealBuffer& sealing) {
            return forward_agent_event(std::move(e->event), stream, key, sealing, policy);
        };
        co_return co_await w.write(forward);
    }
    if (auto* r = std::get_if<RelayOut::HostControlResult>(&item)) {
        const PrimaryWriter::Write forward = [&](transport::SendHalf& stream, e2e_crypto::AeadKey& key,
                                                 transport::SealBuffer& sealing) {
            return forward_host_control_result(std::move(r->cmd), std::move(r->error), stream, key, sealing);
        };
        co_return co_await w.write(forward);
    }
    // The marker goes on the relay: the hand-over is taken only after it.
    auto sent = co_await w.write_frame(0, VIDEO_FLAG_SWAP_MARKER, {});
    if (sent) engine_log().info("relay_writer: wrote encrypted VIDEO_FLAG_SWAP_MARKER on relay (pre-swap)");
    co_return sent;
}

asio::awaitable<void> take_direct(PrimaryWriter& w, SendStream direct) {
    // The viewer accepts the new stream only when bytes arrive on it; the
    // keepalive makes that happen before the first real frame.
    auto sent = co_await w.write_keepalive(*direct);
    w.take_direct(std::move(direct));
    if (!sent)
        engine_log().warn("post-swap keepalive write failed; viewer may sit on accept_bi until first real frame",
                          "error", sent.error());
    engine_log().info("relay_writer: swapped to direct send stream; relay kept as standby");
}

// Waits for the first of: an item on the queue, a stream on the hand-over
// (while it is open), and what the video waiting in the writer waits for.
// None of them takes anything, so the ones that lose the race lose nothing.
// False when the writer's task was aborted.
asio::awaitable<bool> wait_for_work(PrimaryWriter& w, async::Receiver<RelayOut>& queue,
                                    async::Receiver<SendStream>* handover) {
    std::vector<asio::awaitable<void>> waits;
    waits.push_back(async::without_value(queue.ready()));
    if (handover) waits.push_back(async::without_value(handover->ready()));
    w.add_waits(waits);
    if (waits.size() == 1) co_return co_await queue.ready();
    co_await async::first_of(std::move(waits));
    // A cancelled wait stays cancelled: the task was aborted.
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<Status> relay_writer_loop(RelayWriterInputs in) {
    PrimaryWriter w(std::move(in.key), std::move(in.control), agent_hooks(in.agent, in.video_source));
    bool handover_open = true;
    Status outcome;

    for (;;) {
        if (auto video = co_await w.send_video(); !video) {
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
                w.offer(std::move(*frame));
                continue;
            }
        }
        if (auto sent = co_await write_item(w, std::move(*item), in.policy); !sent) {
            outcome = std::move(sent);
            break;
        }
    }

    co_await w.finish();
    in.agent.reset();
    in.send_handover.reset();
    in.video_source.reset();
    in.queue.reset();
    co_return outcome;
}

}  // namespace ov::host_engine
