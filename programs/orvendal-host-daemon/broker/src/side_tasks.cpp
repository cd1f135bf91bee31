/*
 * Three independent coroutines, each serving the queue or stream it is handed until that ends. One
 * seals queued agent events onto a stream, one asks the agent for keyframes after timed waits, and
 * one greets a peer on a stream and then discards whatever it reads. They share no state.
 */
#include "ov/host_daemon/broker/side_tasks.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "broker_log.h"
#include "ov/host_engine/event_forwarding.h"
#include "ov/proto/file_ops.h"
#include "ov/transport/encrypted_stream.h"

namespace ov::host_daemon::broker {

asio::awaitable<void> audio_writer(async::Receiver<host_ipc::AgentEvent> queue, host_engine::SendStream stream,
                                   e2e_crypto::AeadKey key, host_engine::PolicySwitch allow_audio) {
    transport::SealBuffer sealing;
    for (;;) {
        auto event = co_await queue.recv();
        if (!event) co_return;
        // Checked after the event is taken, so while the policy forbids audio the queue is drained
        // and its events dropped instead of piling up.
        if (!host_engine::allowed(allow_audio)) continue;
        auto forwarded =
            co_await host_engine::forward_agent_event(std::move(*event), *stream, key, sealing, {});
        if (!forwarded) {
            broker_log().warn("audio writer ended", "error", forwarded.error());
            co_return;
        }
    }
}

asio::awaitable<void> keyframe_nudger(async::Sender<host_ipc::AgentBound> agent,
                                      std::array<std::chrono::milliseconds, 3> waits) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto wait : waits) {
        // Each wait starts once the previous nudge is queued, so the waits add up: 1 s, 2 s and 4
        // s nudge at about 1, 3 and 7 s.
        timer.expires_after(wait);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        host_ipc::AgentBound nudge{host_ipc::AgentBound::ForceKeyframe{}};
        auto sent = co_await agent.send(std::move(nudge));
        if (!sent) co_return;
    }
}

asio::awaitable<void> fileop_stub(host_engine::SendStream send, host_engine::RecvStream recv, e2e_crypto::AeadKey key) {
    {
        const proto::FileStreamServer hello{proto::FileStreamServer::Hello{}};
        transport::EncryptedSender sender(*send, key);
        auto sent = co_await sender.send_json(hello);
        if (!sent) co_return;
    }
    std::vector<std::uint8_t> buffer(4096, 0);
    for (;;) {
        auto got = co_await recv->read_some(buffer);
        // Zero bytes means end of stream.
        if (!got || *got == 0) break;
    }
}

}  // namespace ov::host_daemon::broker
