// The cursor loop of "ov-cursor-probe": about 30 times a second it reads the
// cursor's shape and normalised position and sends each change as an
// AgentEvent (cursor_changed, cursor_image, cursor_position). It ends when
// the stop flag is seen after a tick, or when the event queue is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ov/capture/cursor_probe.h"
#include "ov/host_session/capture_loop_handles.h"
#include "ov/host_session/event_queue.h"

namespace ov::host_session {

struct CursorProbeSet {
    std::unique_ptr<capture::cursor::CursorProbe> probe;
    std::function<std::optional<capture::cursor::NormalisedPosition>()> position;
};

// Makes the probe; called once, on the loop's thread.
using CursorProbeFactory = std::function<CursorProbeSet()>;

// The platform's probe and position reader on the display server
// `display_name` (one connection for both).
CursorProbeFactory platform_cursor_probe(std::string display_name);

inline constexpr std::chrono::milliseconds kCursorTick{33};

// Blocks the calling thread for the whole run. `active_monitor_rect` is
// accepted for the owner's convenience and not read. `tick` is the pause
// after each tick's work.
void cursor_probe_loop(AgentEventSender events, std::shared_ptr<std::atomic<bool>> stop,
                       std::shared_ptr<GuardedCell<std::optional<MonitorRect>>> active_monitor_rect,
                       const CursorProbeFactory& make_probe, std::chrono::milliseconds tick = kCursorTick);

}  // namespace ov::host_session
