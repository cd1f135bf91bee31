#include "ov/host_session/input_loop.h"

#include "ov/base/log.h"

namespace ov::host_session {

namespace {
const ov::log::Target kInputLog{"orvendal_host_session::input_loop"};
}

void input_apply_loop(InputCmdReceiver commands, const InputSinkFactory& new_platform_input) {
    auto sink = new_platform_input();
    if (!sink) {
        kInputLog.error("new_platform_input failed; input thread exiting", "error", sink.error());
        return;  // dropping the receiver makes every later send fail
    }
    while (auto cmd = commands.receive()) {
        if (auto* event = std::get_if<input_cmd::Event>(&*cmd)) {
            if (auto st = (*sink)->apply(std::move(event->event)); !st)
                kInputLog.warn("InputSink::apply failed", "error", st.error());
        } else {
            auto& monitor = std::get<input_cmd::SetActiveMonitor>(*cmd);
            if (auto st = (*sink)->set_active_monitor(monitor.monitor_id); !st)
                kInputLog.warn("InputSink::set_active_monitor failed", "error", st.error(), "monitor_id",
                          monitor.monitor_id.value_or(""));
        }
    }
    kInputLog.info("input thread: channel closed, exiting");
    // The queue ends with the session: nothing the viewer pressed may stay
    // down for the machine's own user or for the next viewer.
    if (auto st = (*sink)->release_held(); !st) kInputLog.warn("InputSink::release_held failed", "error", st.error());
}

}  // namespace ov::host_session
