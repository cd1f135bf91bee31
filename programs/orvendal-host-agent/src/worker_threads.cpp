/*
 * Bodies of the agent's worker threads for audio, the screen lock state and video capture. Each is
 * a producer that hands its events to an AgentEventSender. The audio and lock loops end when the
 * stop flag is set or a send is refused; the capture body leaves its ending to the loop it calls.
 */
#include "ov/host_agent/worker_threads.h"

#include <optional>
#include <thread>

#include "ov/audio/opus_pipeline.h"
#include "ov/base/log.h"
#include "log_target.h"

namespace ov::host_agent {

void audio_thread_body(StopFlag stop, host_session::AgentEventSender events, const AudioSourceFactory& open_source) {
    auto source = open_source();
    if (!source) {
        kLog.warn("audio source unavailable; host audio disabled", "error", source.error());
        return;
    }
    auto pipeline = audio::OpusPipeline::create(std::move(*source));
    if (!pipeline) {
        kLog.warn("audio source unavailable; host audio disabled", "error", pipeline.error());
        return;
    }
    kLog.info("audio capture started (SCK system audio → Opus)");
    // The source's read waits at most 20 ms for samples, so the stop flag is
    // seen that often even in silence.
    while (!stop->load()) {
        auto packet = pipeline->next_packet();
        // An error here ends audio only: the body returns without setting the stop flag.
        if (!packet) {
            kLog.warn("audio capture error; stopping audio", "error", packet.error());
            return;
        }
        // A read may succeed without yielding a packet; going round again checks the stop flag.
        if (!*packet) continue;
        host_ipc::AgentEvent::Audio event{.pts_us = (*packet)->pts_us, .encoded = std::move((*packet)->data)};
        if (!events.send(host_ipc::AgentEvent(std::move(event)))) return;
    }
}

void lock_probe_thread_body(StopFlag stop, host_session::AgentEventSender events,
                            const std::function<bool()>& screen_locked, std::chrono::milliseconds period) {
    if (stop->load()) return;
    // Starting from false means an unlocked screen sends nothing at first, while one already
    // locked is reported after the first period.
    bool reported = false;
    for (;;) {
        // sleep_for continues after an interruption until the time is up.
        std::this_thread::sleep_for(period);
        const bool locked = screen_locked();
        if (locked != reported) {
            if (!events.send(host_ipc::AgentEvent(host_ipc::AgentEvent::HostLocked{locked}))) return;
            reported = locked;
        }
        // Tested once per round, so after a stop the thread may still sleep one full period and
        // probe once more.
        if (stop->load()) return;
    }
}

void capture_thread_body(host_session::CaptureLoopHandles cells, host_session::AgentEventSender events,
                         host_session::InputCmdSender input, const host_session::CaptureLoopPlatform& platform) {
    auto r = host_session::capture_encode_loop(std::move(cells), std::move(events), std::move(input), platform);
    // The error ends here in the log; the thread's starter gets no result.
    if (!r) kLog.error("capture loop exited", "error", r.error());
}

}  // namespace ov::host_agent
