#include "ov/host_engine/p2p_upgrade.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "engine_log.h"

namespace ov::host_engine {

namespace {

// The direct audio stream's two halves, kept together. The host never reads
// the receive half, but releasing it alone would tell the viewer about the
// stream at once (a stop-sending frame), before the primary stream's
// keepalive has announced that one; a viewer that takes the first stream it
// learns of as the primary would then pick the wrong one.
class DirectAudioStream final : public transport::SendHalf {
public:
    explicit DirectAudioStream(transport::QuicStream stream)
        : send_(std::move(stream.send)), recv_(std::move(stream.recv)) {}
    asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes) override {
        co_return co_await send_.write_all(bytes);
    }
    asio::awaitable<Status> finish() override { co_return co_await send_.finish(); }

private:
    transport::QuicSendStream send_;
    transport::QuicRecvStream recv_;
};

asio::awaitable<void> watch_direct(std::shared_ptr<transport::QuicConnection> connection) {
    const auto reason = co_await connection->closed();
    engine_log().info("direct (P2P) QUIC connection closed", "reason", reason.to_string());
}

}  // namespace

std::vector<asio::ip::udp::endpoint> upgrade_candidates(const Paired& paired) {
    std::vector<asio::ip::udp::endpoint> out;
    if (!paired.viewer_addr) return out;
    out.push_back(*paired.viewer_addr);
    out.insert(out.end(), paired.lan_candidates.begin(), paired.lan_candidates.end());
    return out;
}

void start_direct_watcher(const asio::any_io_executor& executor, std::shared_ptr<transport::QuicConnection> connection) {
    asio::co_spawn(executor, watch_direct(std::move(connection)), asio::detached);
}

asio::awaitable<void> run_p2p_upgrade(P2pUpgradeInputs in) {
    const auto& log = engine_log();
    auto path = co_await transport::probe_direct_path_multi(in.endpoint, in.candidates, in.probe);
    // Without a path the hand-overs close as `in` goes: the writer stops
    // looking at its hand-over and the reader would refuse a SwapMarker.
    if (!path) co_return;
    auto direct = std::move(path->connection);
    start_direct_watcher(co_await asio::this_coro::executor, direct);

    auto stream = co_await direct->open_bi();
    if (!stream) {
        log.warn("P2P upgrade: open_bi on direct conn failed; staying on relay", "error", stream.error());
        direct->close(0, "open_bi failed");
        co_return;
    }
    // The reader takes it only when the viewer's own SwapMarker arrives.
    const bool reader_took = in.recv_handover.send(std::make_unique<transport::QuicRecvStream>(std::move(stream->recv)));
    if (!reader_took) {
        log.warn("P2P upgrade: relay_reader gone before direct_recv handoff; aborting");
        direct->close(0, "reader gone");
        co_return;
    }
    // The marker goes on the queue before the stream is offered, and the
    // writer serves its queue first, so the marker leaves on the relay first.
    const bool marker_queued = co_await in.relay_out.send(RelayOut::SwapMarker{});
    if (!marker_queued) {
        log.warn("P2P upgrade: relay_writer gone before SwapMarker send; aborting");
        direct->close(0, "writer gone");
        co_return;
    }
    in.relay_out.reset();
    SendStream send = std::make_unique<transport::QuicSendStream>(std::move(stream->send));
    const bool writer_took = co_await in.send_handover.send(std::move(send));
    if (!writer_took) {
        log.warn("P2P upgrade: send_swap channel closed; aborting");
        direct->close(0, "swap channel closed");
        co_return;
    }

    auto audio = co_await direct->open_bi();
    if (!audio) {
        log.warn("P2P upgrade: open_bi for direct audio failed; audio stays on relay", "error", audio.error());
    } else {
        SendStream audio_send = std::make_unique<DirectAudioStream>(std::move(*audio));
        const bool offered = co_await in.audio_handover.send(std::move(audio_send));
        if (offered)
            log.info("P2P upgrade: opened direct audio stream; audio re-homing to direct");
        else
            log.warn("P2P upgrade: audio_swap channel closed; audio stays on relay");
    }
    log.info("P2P upgrade complete; subsequent frames on direct", "peer",
             transport::endpoint_text(direct->remote_address()));
}

}  // namespace ov::host_engine
