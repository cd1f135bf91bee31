/*
 * Starts a session's plain threads as detached ones and holds the body of the audio thread. The
 * capture and cursor loops share one small queue, which a pump thread empties into the session's
 * own event queue; input commands travel the other way, from the session to the apply loop. Each
 * thread carries a copy of the alive sender, so its release marks the thread's end. A failure to
 * start comes back as a Status, while failures inside a running thread are only logged.
 */
#include "threads.h"

#include "log_target.h"
#include "ov/audio/opus_pipeline.h"
#include "ov/base/thread.h"

namespace ov::host_core {

namespace {

// One slot between the threads and the pump: the session's own queue keeps
// the capacity that pushes back on capture.
constexpr std::size_t kPumpSlots = 1;

// The thread's copy of `alive` goes only after the body has run and
// everything it holds (displays, encoders, sound streams) is gone.
template <class F>
Status detached(const char* name, const char* what, const ThreadsAlive& alive, F&& body) {
    try {
        ov::spawn_thread(name, [body = std::forward<F>(body), alive]() mutable {
            {
                // Moving the body into this block destroys its captures at the closing brace,
                // while alive stays in the outer lambda until that is destroyed. Left as two
                // captures of one lambda, their order of destruction would be unspecified.
                auto run = std::move(body);
                run();
            }
        }).detach();
    } catch (const std::system_error& e) {
        // The exception becomes a status with what in front, as in "spawn audio thread: " and the
        // system's text.
        return fail(std::string(what) + ": " + e.what());
    }
    return {};
}

}  // namespace

// The first failure returns at once; threads started before it are already detached and keep
// running until their queues or the stop cell end them.
Status start_capture_threads(const HostCoreServices& services, const host_session::CaptureLoopHandles& cells,
                             const async::Sender<host_ipc::AgentEvent>& events,
                             const host_session::InputCmdSender& input, host_session::InputCmdReceiver input_rx,
                             const ThreadsAlive& alive) {
    // Both the capture and the cursor thread get a copy of tx, and the local one goes on return.
    // The pump's receive therefore ends only after both loops have let go of theirs.
    auto [tx, rx] = host_session::make_agent_event_queue(kPumpSlots);
    auto pump = [rx = std::move(rx), events = events]() mutable {
        while (auto event = rx.receive()) {
            if (!events.send_blocking(std::move(*event))) break;  // the session stopped reading
        }
    };
    if (auto r = detached("ov-capture-pump", "spawn capture thread", alive, std::move(pump)); !r) return r;
    auto capture = [loop = services.capture_loop, cells, tx, input]() mutable {
        auto r = loop(cells, std::move(tx), std::move(input));
        if (!r) log().error("capture loop exited", "error", r.error().to_string());
    };
    if (auto r = detached("ov-capture-encode", "spawn capture thread", alive, std::move(capture)); !r) return r;
    auto apply = [rx = std::move(input_rx), sink = services.input_sink]() mutable {
        host_session::input_apply_loop(std::move(rx), sink);
    };
    if (auto r = detached("ov-input-apply", "spawn input thread", alive, std::move(apply)); !r) return r;
    auto cursor = [loop = services.cursor_loop, tx, stop = cells.stop, rect = cells.active_monitor_rect]() mutable {
        loop(std::move(tx), stop, rect);
    };
    return detached("ov-cursor-probe", "spawn cursor probe thread", alive, std::move(cursor));
}

Status start_audio_thread(const HostCoreServices& services, async::Sender<audio::EncodedAudioPacket> packets,
                          std::shared_ptr<std::atomic<bool>> stop, const ThreadsAlive& alive) {
    return detached("ov-audio-encode", "spawn audio thread", alive,
                    [source = services.audio_source, packets = std::move(packets), stop = std::move(stop)]() mutable {
                        audio_encode_loop(source, std::move(packets), std::move(stop));
                    });
}

void audio_encode_loop(const std::function<Result<std::unique_ptr<audio::AudioSource>>()>& source,
                       async::Sender<audio::EncodedAudioPacket> packets, std::shared_ptr<std::atomic<bool>> stop) {
    // An empty source function takes the same path as one that fails: a warning and a quiet end,
    // with the packet sender released.
    auto started = source ? source() : fail("no audio source");
    if (!started) {
        log().warn("audio capture unavailable; host audio disabled for this session", "error",
                   started.error().to_string());
        return;
    }
    auto pipeline = audio::OpusPipeline::create(std::move(*started));
    if (!pipeline) {
        log().warn("audio capture unavailable; host audio disabled for this session", "error",
                   pipeline.error().to_string());
        return;
    }
    log().info("audio capture started (host→viewer)");
    // The stop cell is read once per round, so a stop takes effect only after the next_packet call
    // under way has returned.
    while (!stop->load(std::memory_order_acquire)) {
        auto packet = pipeline->next_packet();
        if (!packet) {
            log().warn("audio pipeline error; stopping audio", "error", packet.error().to_string());
            break;
        }
        // No packet yet is not an error; going round again also looks at the stop cell.
        if (!*packet) continue;
        // Never waits for room: a full queue costs this newest packet, and a closed one ends the
        // loop.
        auto sent = packets.try_send(std::move(**packet));
        if (sent == async::TrySend::closed) break;
        if (sent == async::TrySend::full) log().trace("audio channel full; dropping packet");
    }
    log().info("audio capture stopped");
}

}  // namespace ov::host_core
