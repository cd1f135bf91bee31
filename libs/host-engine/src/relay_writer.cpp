#include "ov/host_engine/relay_writer.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "engine_log.h"
#include "ov/transport/encrypted_stream.h"
#include "ov/host_engine/session_frame.h"

namespace ov::host_engine {

namespace {

using namespace asio::experimental::awaitable_operators;

struct WriterState {
    e2e_crypto::AeadKey key;
    SendStream current;
    SendStream standby;
    bool on_direct = false;
    bool fallback_used = false;
    // Every frame is sealed into this one buffer, whichever stream it goes to.
    transport::SealBuffer sealing;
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

// Both waits only look; neither takes an item, so the one that loses the
// race loses nothing. False when the writer's task was aborted.
asio::awaitable<bool> wait_for_either(async::Receiver<RelayOut>& queue, async::Receiver<SendStream>& handover) {
    auto first = co_await (queue.ready() || handover.ready());
    co_return std::visit([](bool woken) { return woken; }, first);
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
                const bool woken = co_await wait_for_either(in.queue, in.send_handover);
                if (!woken) break;  // aborted: a cancelled wait stays cancelled
                continue;
            }
            item = co_await in.queue.recv();
            if (!item) break;
        }

        auto sent = co_await write_item(w, std::move(*item), in.policy);
        if (sent) continue;
        if (w.on_direct && !w.fallback_used && w.standby) {
            engine_log().warn("direct send failed; falling back to relay (one-shot)", "error", sent.error());
            w.current = std::move(w.standby);
            w.on_direct = false;
            w.fallback_used = true;
            // The viewer's decoder lost frames; a key frame repairs the picture.
            // Offered only: the writer never waits on the agent.
            (void)in.agent.try_send(host_ipc::AgentBound{host_ipc::AgentBound::ForceKeyframe{}});
            continue;
        }
        outcome = std::move(sent);
        break;
    }

    co_await finish_quietly(w.standby);
    in.agent.reset();
    in.send_handover.reset();
    w.current.reset();
    in.queue.reset();
    co_return outcome;
}

}  // namespace ov::host_engine
