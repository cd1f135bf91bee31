#include "ov/host_core/input_recv.h"

#include <cmath>

#include "log_target.h"
#include "ov/proto/input_event.h"
#include "ov/proto/json.h"
#include "ov/transport/encrypted_stream.h"
#include "ov/transport/stream_half.h"

namespace ov::host_core {

namespace {

using proto::HostControlCmd;
using proto::InputEvent;

bool finite(float v) { return std::isfinite(v); }

// Positions and scroll amounts outside what a pointer can do never reach the
// injector: they come from outside and would be undefined when converted.
bool finite_event(const InputEvent& event) {
    if (auto* m = std::get_if<InputEvent::MouseMove>(&event)) return finite(m->x) && finite(m->y);
    if (auto* b = std::get_if<InputEvent::MouseButton>(&event)) return finite(b->x) && finite(b->y);
    if (auto* s = std::get_if<InputEvent::MouseScroll>(&event))
        return finite(s->dx) && finite(s->dy) && finite(s->x) && finite(s->y);
    return true;
}

void queue_result(ResultSender& results, const HostControlCmd& cmd) {
    // Full or closed: the result is lost, the effect stands.
    (void)results.try_send(host_control_result_for(cmd));
}

// The inline commands; false for those handed to a job.
bool apply_inline(const HostControlCmd& cmd, InputRecvInputs& in) {
    using C = HostControlCmd;
    auto& cells = in.cells;
    if (std::holds_alternative<C::ForceKeyframe>(cmd)) {
        cells.force_keyframe->store(true);
    } else if (auto* q = std::get_if<C::SetQuality>(&cmd)) {
        cells.quality->store(static_cast<std::uint8_t>(q->quality));
        log().info("host: quality changed by viewer", "q", proto::to_json(q->quality));
    } else if (auto* p = std::get_if<C::SetPaused>(&cmd)) {
        const bool prev = cells.paused->exchange(p->paused);
        if (prev && !p->paused) cells.force_keyframe->store(true, std::memory_order_release);
        log().info("HostControlCmd::SetPaused applied", "prev", prev, "new_paused", p->paused);
    } else if (auto* m = std::get_if<C::SetMonitor>(&cmd)) {
        cells.selected_monitor->set(m->id);
        log().info("host: monitor switch requested", "monitor_id", m->id);
        cells.force_keyframe->store(true);
    } else if (std::holds_alternative<C::SetShowHostCursor>(cmd)) {
        // The host's own cursor is not drawn into the picture here either way.
    } else if (auto* s = std::get_if<C::SetCaptureScale>(&cmd)) {
        // The capture loop scales to this size from its next picture on.
        cells.capture_scale->set(host_session::CaptureScale{s->width, s->height});
        cells.force_keyframe->store(true);
    } else {
        return false;
    }
    queue_result(in.results, cmd);
    return true;
}

}  // namespace

asio::awaitable<Status> input_recv_loop(InputRecvInputs in) {
    RecvStream current = std::move(in.control);
    RecvStream standby;
    bool handover_taken = false;
    bool on_direct = false;
    bool fallback_used = false;
    for (;;) {
        transport::EncryptedReceiver receiver(*current, in.key);
        auto event = co_await receiver.recv_json_with_max<InputEvent>(kMaxInputPlaintext);
        if (!event) {
            const std::string message = outermost(event.error());
            if (on_direct && !fallback_used && standby) {
                // A viewer that leaves, or our own end of the session, closes
                // the direct path in good order: nothing has gone wrong.
                if (transport::ended_in_good_order(event.error()))
                    log().info("direct input path closed cleanly", "reason", event.error());
                else
                    log().warn("direct input recv failed; falling back to relay", "error", message);
                current = std::move(standby);
                on_direct = false;
                fallback_used = true;
                continue;
            }
            co_return fail("input recv_json: " + message);
        }
        auto& ev = *event;
        if (std::holds_alternative<InputEvent::MouseMove>(ev) || std::holds_alternative<InputEvent::MouseButton>(ev) ||
            std::holds_alternative<InputEvent::MouseScroll>(ev) || std::holds_alternative<InputEvent::Key>(ev) ||
            std::holds_alternative<InputEvent::TypeChar>(ev) ||
            std::holds_alternative<InputEvent::SetClipboardFiles>(ev) ||
            std::holds_alternative<InputEvent::ClipboardImage>(ev)) {
            if (!finite_event(ev)) {
                log().debug("host: dropping input event with a non-finite value");
                continue;
            }
            // While the injector is behind with what cannot be merged, this
            // waits and no further record is read: the stream's flow control
            // holds the viewer back instead of a backlog growing here.
            host_session::InputCmd cmd{host_session::InputCmd::Event{std::move(ev)}};
            auto sent = co_await in.input.send(std::move(cmd));
            if (!sent) co_return Status{};
        } else if (auto* text = std::get_if<InputEvent::ClipboardText>(&ev)) {
            // As for input above: while the session's jobs are at their
            // bound, nothing further is read. Cancelled: the session is
            // ending, and what the viewer sent since is let go with it.
            if (!co_await in.jobs->room()) co_return Status{};
            in.jobs->start_clipboard_write(std::move(text->text));
        } else if (std::holds_alternative<InputEvent::SwapMarker>(ev)) {
            if (on_direct) {
                log().warn("host: extra InputEvent::SwapMarker on direct — ignoring");
                continue;
            }
            if (handover_taken) {
                log().warn("host: duplicate InputEvent::SwapMarker on relay — ignoring");
                continue;
            }
            handover_taken = true;
            auto direct = co_await in.direct_recv.wait();
            if (!direct || !*direct) co_return fail("host: viewer migrated input but our probe failed; session asymmetric");
            log().info("host: input SwapMarker; migrating input recv to direct");
            standby = std::move(current);
            current = std::move(*direct);
            on_direct = true;
        } else if (auto* hc = std::get_if<InputEvent::HostControl>(&ev)) {
            log().info("host: HostControl received", "cmd", proto::to_json(hc->cmd));
            if (apply_inline(hc->cmd, in)) continue;
            if (!co_await in.jobs->room()) co_return Status{};
            if (auto* block = std::get_if<HostControlCmd::SetInputDisabled>(&hc->cmd))
                in.input_disabled->store(block->disabled);
            in.jobs->start_command(std::move(hc->cmd), in.results);
        } else if (auto* op = std::get_if<InputEvent::FileOp>(&ev)) {
            log().warn("host: FileOp received on standalone path; not supported, dropping", "request_id",
                       op->req.request_id, "op", proto::to_json(op->req.op));
        } else {
            log().warn("host: ignoring unknown InputEvent from viewer");
        }
    }
}

}  // namespace ov::host_core
