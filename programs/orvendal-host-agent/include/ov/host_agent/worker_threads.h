// Bodies of the agent's worker threads "ov-audio", "ov-lock-probe" and
// "ov-capture-encode" (the cursor and input threads run their loops as they
// are). Each sends with the event queue's waiting send; a closed queue ends
// it silently.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "ov/audio/audio_source.h"
#include "ov/base/error.h"
#include "ov/host_session/capture_loop.h"
#include "ov/host_session/capture_loop_handles.h"
#include "ov/host_session/event_queue.h"

namespace ov::host_agent {

inline constexpr std::chrono::milliseconds kLockProbePeriod{750};

using StopFlag = std::shared_ptr<std::atomic<bool>>;
using AudioSourceFactory = std::function<Result<std::unique_ptr<audio::AudioSource>>()>;

// "ov-audio": Opus packets from the system audio as "audio" events, paused
// or not, until the stop flag, a pipeline error or a closed queue.
void audio_thread_body(StopFlag stop, host_session::AgentEventSender events, const AudioSourceFactory& open_source);

// "ov-lock-probe": a "host_locked" event for every change of the lock state
// seen at one probe every `period`; the first report only once the screen
// is locked.
void lock_probe_thread_body(StopFlag stop, host_session::AgentEventSender events,
                            const std::function<bool()>& screen_locked,
                            std::chrono::milliseconds period = kLockProbePeriod);

// "ov-capture-encode": the capture loop; its failure is logged, nothing
// restarts it.
void capture_thread_body(host_session::CaptureLoopHandles cells, host_session::AgentEventSender events,
                         host_session::InputCmdSender input, const host_session::CaptureLoopPlatform& platform);

}  // namespace ov::host_agent
