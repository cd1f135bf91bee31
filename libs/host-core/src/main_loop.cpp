/*
 * Runs the sending side of a paired session: one coroutine takes agent events, sound packets, the
 * probe's outcome and command results, and writes to the viewer. It all works on one Streaming
 * record, filled by the session; start_writer must run before main_loop, since each round begins
 * with the writer. Pictures are paced by that writer, small records go straight through it, and
 * sound has a stream of its own. on_probe moves pictures to the direct path, and the writer's
 * fell_back hook closes that path when sending on it fails.
 */
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <cmath>
#include <limits>

#include "log_target.h"
#include "ov/async/first_of.h"
#include "ov/host_engine/session_frame.h"
#include "ov/proto/json.h"
#include "ov/proto/viewer_records.h"
#include "session_record.h"

namespace ov::host_core::detail {

namespace {

using host_ipc::AgentEvent;
namespace he = host_engine;

// A view, not a copy: the text must outlive the write. Callers keep it in a named local, which the
// coroutine frame holds across the co_await.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

asio::awaitable<Status> write(Streaming& s, std::uint64_t pts, std::uint32_t flags,
                              std::span<const std::uint8_t> payload) {
    co_return co_await s.writer->write_frame(pts, flags, payload);
}

// Runs after each sent picture, so without pictures nothing is reported. The cast drops fractions:
// 1.9 s counts as 1 and waits, 2.0 s reports.
void report_stats(Streaming& s) {
    const auto now = std::chrono::steady_clock::now();
    if (now < s.last_report) return;  // a clock that went backwards has not elapsed
    const auto elapsed = now - s.last_report;
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < 2) return;
    s.status(host_status::Stats{kilobits_per_second(s.bytes, elapsed), s.frames});
    s.bytes = 0;
    s.frames = 0;
    s.last_report = now;
}

void close_direct(Streaming& s, const char* reason) {
    if (s.direct) s.direct->close(0, reason);
    s.direct.reset();
}

// Writes the pictures the pacer lets go now and passes on what it asks of
// the capture loop; false when the session must end.
asio::awaitable<bool> send_video(Streaming& s) {
    auto sent = co_await s.writer->send_video();
    if (!sent) log().info("send_framed failed; session ending", "error", sent.error().to_string());
    co_return sent.has_value();
}

// False ends the session, and only a picture's send can give it. A cursor, monitor or encoder
// record that fails is logged and skipped.
asio::awaitable<bool> on_event(Streaming& s, AgentEvent& event) {
    if (auto* f = std::get_if<AgentEvent::Frame>(&event)) {
        s.writer->offer(std::move(*f));
        co_return co_await send_video(s);
    }
    if (auto* c = std::get_if<AgentEvent::CursorChanged>(&event)) {
        const std::uint8_t kind = static_cast<std::uint8_t>(c->cursor);
        auto r = co_await write(s, 0, he::VIDEO_FLAG_CURSOR_KIND, std::span(&kind, 1));
        if (!r) log().warn("cursor send_framed failed; skipping update", "error", r.error().to_string());
    } else if (auto* p = std::get_if<AgentEvent::CursorPosition>(&event)) {
        auto payload = he::cursor_position_payload(p->x, p->y);
        auto r = co_await write(s, 0, he::VIDEO_FLAG_CURSOR_POSITION, payload);
        if (!r) log().warn("cursor-pos send_framed failed; skipping update", "error", r.error().to_string());
    } else if (auto* m = std::get_if<AgentEvent::MonitorsChanged>(&event)) {
        const std::string json = proto::to_json(m->list);
        auto r = co_await write(s, 0, he::VIDEO_FLAG_MONITORS, bytes_of(json));
        if (!r) log().warn("monitor-list send failed; skipping", "error", r.error().to_string());
    } else if (auto* e = std::get_if<AgentEvent::EncoderInfo>(&event)) {
        const std::string json = proto::to_json(proto::EncoderInfo{e->backend, e->hardware});
        auto r = co_await write(s, 0, he::VIDEO_FLAG_ENCODER_INFO, bytes_of(json));
        if (!r) log().warn("encoder-info send failed; skipping", "error", r.error().to_string());
    }
    // Cursor images, lock state, clipboard and the agent-only kinds never
    // leave this host.
    co_return true;
}

// Sound has its own stream, key and sealing state, so a failed send costs only the sound:
// audio_off stays set, and main_loop neither reads nor waits for packets again.
asio::awaitable<void> on_audio(Streaming& s, audio::EncodedAudioPacket& packet) {
    if (s.audio_off || !s.audio) co_return;
    auto r = co_await he::write_frame(*s.audio, s.audio_h2v, s.audio_sealing, packet.pts_us,
                                      he::VIDEO_FLAG_AUDIO, packet.data);
    if (!r) {
        log().warn("audio send failed; disabling audio for this session", "error", r.error().to_string());
        s.audio_off = true;
        s.audio_packets.close();
    }
}

// The order matters: the input loop gets the receive half, the swap marker goes out while the
// writer is still on the relay, the keepalive opens the direct stream, and only then does the
// writer switch. Until that last step a failure leaves the pictures on the relay.
asio::awaitable<void> on_probe(Streaming& s) {
    // An empty handle marks the probe as dealt with; otherwise main_loop would find it finished
    // again on the next round.
    s.probe_task = {};
    auto outcome = std::move(*s.probe_outcome);
    if (!outcome.path) {
        log().info("probe: direct path unavailable; staying on relay");
        // With the sender gone, an input loop that the viewer's swap marker sets waiting for a
        // direct stream ends with an error instead of waiting on.
        s.direct_handover.reset();
        co_return;
    }
    auto conn = outcome.path->connection;
    auto& stream = *outcome.stream;
    if (!stream) {
        log().warn("open_bi on direct conn failed; staying on relay", "error", stream.error().to_string());
        conn->close(0, "open_bi failed");
        s.direct_handover.reset();
        co_return;
    }
    log().info("host: direct bidi opened; migrating media");
    auto direct_send = std::make_unique<transport::QuicSendStream>(std::move(stream->send));
    if (!s.direct_handover.send(std::make_unique<transport::QuicRecvStream>(std::move(stream->recv)))) {
        log().warn("host: input task gone before we could hand off direct_recv");
        conn->close(0, "input task gone");
        co_return;
    }
    auto marker = co_await write(s, 0, he::VIDEO_FLAG_SWAP_MARKER, {});
    if (!marker) {
        log().warn("failed to write video SWAP_MARKER; staying on relay", "error", marker.error().to_string());
        conn->close(0, "marker write failed");
        co_return;
    }
    // The keepalive: an empty delta frame, first on the direct stream.
    auto sealed = co_await s.writer->write_keepalive(*direct_send);
    if (!sealed) {
        log().warn("failed to write direct keepalive; staying on relay", "error", sealed.error().to_string());
        conn->close(0, "keepalive failed");
        co_return;
    }
    s.writer->take_direct(std::move(direct_send));
    s.direct = conn;
    // Delta pictures build on earlier ones, so ask for one that stands alone now that the stream
    // has changed.
    s.force_keyframe->store(true);
}

// A wait that ends inside first_of wakes the loop, so a source that is switched off must stay
// pending: returning at once would make main_loop spin.
template <class T>
asio::awaitable<bool> ready_or_never(async::Receiver<T>& rx, bool enabled) {
    if (enabled) co_return co_await rx.ready();
    // Left out of this wait: park until the wait is cancelled.
    asio::error_code ignored;
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return false;
}

asio::awaitable<void> join_or_never(const async::TaskHandle& task) {
    if (task) {
        co_await task.join();
        co_return;
    }
    asio::error_code ignored;
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

asio::awaitable<void> wait_for(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    asio::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Rounded to whole kilobits: 1,250,000 bytes in 2 s are 10,000,000 bits, so 5000. The bounds come
// before the cast because converting a double outside the range of uint32_t is undefined; the
// negated test also catches NaN.
std::uint32_t kilobits_per_second(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
    const double seconds = static_cast<double>(elapsed.count()) / 1'000'000'000.0;
    if (seconds <= 0) return 0;
    const double kbps = std::round(static_cast<double>(bytes) * 8.0 / seconds / 1000.0);
    if (!(kbps >= 0)) return 0;
    if (kbps >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(kbps);
}

// The hooks hold s by reference, so s must stay at one address while the writer lives. Call this
// once, as it moves the picture key out of s, and set force_keyframe first: unlike video_hold and
// bitrate_kbps, it is used without a null check.
void start_writer(Streaming& s, SendStream relay) {
    he::PrimaryWriter::Hooks hooks{
        .ask_source =
            [&s](const he::VideoPacer::SourceRequest& request) {
                if (s.video_hold) s.video_hold->set(request.held);
                if (s.bitrate_kbps) s.bitrate_kbps->store(request.kbps);
            },
        .ask_keyframe = [&s] { s.force_keyframe->store(true); },
        .fell_back =
            [&s](const Error& why) {
                log().warn("direct video send failed; falling back to relay", "error", why.to_string());
                close_direct(s, "direct failed");
            },
        .picture_sent =
            [&s](const he::VideoPacer::Frame& f) {
                s.bytes += he::kFrameHeaderSize + f.data.size();
                s.frames += 1;
                report_stats(s);
            },
    };
    s.writer.emplace(std::move(s.primary_h2v), std::move(relay), std::move(hooks));
}

// Each continue returns to the top, so after one packet or result, pictures and then agent events
// get their turn again.
asio::awaitable<void> main_loop(Streaming& s) {
    for (;;) {
        // Video the path has room for now, before anything else.
        if (!co_await send_video(s)) co_return;
        // Take the first ready source in priority order; only when none is
        // ready, wait for any of them.
        if (auto event = s.events.try_recv()) {
            auto go_on = co_await on_event(s, *event);
            if (!go_on) co_return;
            continue;
        }
        if (s.events.ended()) {
            log().info("agent event channel closed; ending session");
            co_return;
        }
        if (!s.audio_off) {
            if (auto packet = s.audio_packets.try_recv()) {
                co_await on_audio(s, *packet);
                continue;
            }
            if (s.audio_packets.ended()) s.audio_off = true;
        }
        if (s.probe_task && s.probe_task.finished()) {
            // A probe task that threw may have left its outcome half filled, so on_probe is not
            // run.
            if (s.probe_task.failure()) {
                log().warn("probe task join error", "error", "probe task failed");
                s.probe_task = {};
                s.direct_handover.reset();
            } else {
                co_await on_probe(s);
            }
            continue;
        }
        if (auto result = s.results.try_recv()) {
            const std::string json = proto::to_json(*result);
            auto r = co_await write(s, 0, he::VIDEO_FLAG_HOST_CONTROL_RESULT, bytes_of(json));
            if (!r) log().warn("host-control result send failed; skipping", "error", r.error().to_string());
            continue;
        }
        // Checked last, so that results the input loop queued before it ended are still written.
        if (s.input_task.finished()) {
            log().info("input task ended; tearing down session", "res", s.input_task.failure() ? "failed" : "finished");
            co_return;
        }
        // Nothing is taken here: the waits only tell that something may be ready, and the next
        // round picks by priority. Each source tested above needs its wait in this list, or the
        // loop could sleep while that source has work.
        std::vector<asio::awaitable<void>> waits;
        waits.push_back(async::without_value(s.events.ready()));
        waits.push_back(async::without_value(ready_or_never(s.audio_packets, !s.audio_off)));
        waits.push_back(join_or_never(s.probe_task));
        waits.push_back(async::without_value(s.results.ready()));
        waits.push_back(s.input_task.join());
        s.writer->add_waits(waits);
        co_await async::first_of(std::move(waits));
    }
}

}  // namespace ov::host_core::detail
