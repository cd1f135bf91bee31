/*
 * Turns a SessionEvent into JSON for the pages and into the look of the menu bar icon. Both emit
 * overloads first update the menu bar through show_on_menu_bar, then log and send the event. The
 * one given a LatestSessionEvent goes through deliver, which also records the JSON there, so that
 * json() can later return the last event; the other leaves no record. A failed send is logged and
 * not reported to the caller.
 */
#include "ov/host_lib/session_event.h"

#include <algorithm>

#include "ov/base/log.h"
#include "ov/proto/json.h"
#include "log_target.h"

namespace ov::host_lib {

using proto::field;
using proto::omit_empty;
using proto::optional;
using proto::record;
using proto::type_tag;

constexpr auto json_schema(type_tag<SessionStatus>) {
    return proto::unit_enum<SessionStatus>("SessionStatus",
                                           {"idle", "connecting", "waiting", "paired", "reconnecting", "error"});
}

constexpr auto json_schema(type_tag<SessionRelay>) {
    return record<SessionRelay>("SessionRelay", field("display_name", &SessionRelay::display_name),
                                field("region", &SessionRelay::region));
}

constexpr auto json_schema(type_tag<SessionEvent>) {
    using E = SessionEvent;
    return record<E>("SessionEvent", field("status", &E::status), field("code", &E::code, optional),
                     field("password", &E::password, omit_empty), field("message", &E::message, optional),
                     field("relay", &E::relay, optional), field("rejected_code", &E::rejected_code, omit_empty),
                     field("viewer_name", &E::viewer_name, omit_empty),
                     field("viewer_phone", &E::viewer_phone, omit_empty),
                     field("viewer_avatar", &E::viewer_avatar, omit_empty),
                     field("identity_changed", &E::identity_changed, omit_empty));
}

std::string_view debug_name(SessionStatus status) {
    switch (status) {
        case SessionStatus::Idle: return "Idle";
        case SessionStatus::Connecting: return "Connecting";
        case SessionStatus::Waiting: return "Waiting";
        case SessionStatus::Paired: return "Paired";
        case SessionStatus::Reconnecting: return "Reconnecting";
        case SessionStatus::Error: return "Error";
    }
    return "Idle";
}

std::string to_json(const SessionEvent& event) { return proto::to_json(event); }

// Works on a copy and leaves the fourth byte of each pixel, the alpha, as it was. A pixel 200,
// 200, 100, 255 becomes 50, 255, 50, 255: green is capped at 255, where the sum 280 would wrap to
// 24 in a byte. Bytes after the last whole pixel stay unchanged.
platform::shell::Image tint_for_viewer(const platform::shell::Image& icon) {
    platform::shell::Image out = icon;
    auto& p = out.rgba;
    for (std::size_t i = 0; i + 4 <= p.size(); i += 4) {
        p[i] = static_cast<std::uint8_t>(p[i] >> 2);
        p[i + 1] = static_cast<std::uint8_t>(std::min(255, p[i + 1] + 80));
        p[i + 2] = static_cast<std::uint8_t>(p[i + 2] >> 1);
    }
    return out;
}

void show_on_menu_bar(platform::shell::Shell& shell, const SessionEvent& event,
                      const std::function<bool()>& still_wanted) {
    bool paired = event.status == SessionStatus::Paired;
    // The lambda captures by reference, so run_on_main must finish it before returning.
    // still_wanted is asked inside it, just before the change, so that a decision made while
    // waiting for the main thread still counts; an empty function means the change goes ahead.
    shell.run_on_main([&] {
        if (still_wanted && !still_wanted()) return;
        const platform::shell::Image* icon = shell.default_window_icon();
        if (!icon || !shell.has_tray(kTrayId)) return;
        // Always from the default icon, so repeated "paired" events give the
        // same image and any other status gives the plain one back.
        (void)shell.set_tray_image(kTrayId, paired ? tint_for_viewer(*icon) : *icon);
        (void)shell.set_tray_tooltip(kTrayId, paired ? kTrayTooltipPaired : kTrayTooltip);
    });
}

namespace {

void log_event(const SessionEvent& event) {
    // Logs only whether a code or a password is present, since the two together let a viewer reach
    // this machine.
    kLog.debug("DIAG emit session-event", "status", debug_name(event.status), "has_code",
               event.code.has_value(), "has_password", event.password.has_value());
}

void delivered(const Status& s) {
    if (!s) kLog.warn("emit session-event failed", "error", s.error());
}

}  // namespace

std::string LatestSessionEvent::json() const {
    // The copy is made under the lock, as deliver may be replacing the string on another thread.
    std::lock_guard lock(mu_);
    return json_;
}

void emit(platform::shell::Shell& shell, const SessionEvent& event) {
    show_on_menu_bar(shell, event, {});
    log_event(event);
    delivered(shell.emit_all(kSessionEventName, to_json(event)));
}

void emit(platform::shell::Shell& shell, LatestSessionEvent& latest, const SessionEvent& event) {
    show_on_menu_bar(shell, event, {});
    deliver(shell, latest, event);
}

void deliver(platform::shell::Shell& shell, LatestSessionEvent& latest, const SessionEvent& event) {
    log_event(event);
    std::string json = to_json(event);
    Status sent;
    {
        // Held across the hand-over only (it never waits for the main
        // thread), so the record and the pages see the same order.
        std::lock_guard lock(latest.mu_);
        // Recorded before the send and kept if that fails, so json() still returns an event that
        // did not reach the pages.
        latest.json_ = json;
        sent = shell.emit_all(kSessionEventName, json);
    }
    delivered(sent);
}

}  // namespace ov::host_lib
