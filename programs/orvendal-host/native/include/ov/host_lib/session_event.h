// The one record through which the page learns the remote session's state,
// and `emit`, which every producer of session status goes through: it shows
// on the menu-bar icon whether a viewer is connected and sends the record to
// every page as "session-event".
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ov/platform/shell/shell.h"

namespace ov::host_lib {

enum class SessionStatus { Idle, Connecting, Waiting, Paired, Reconnecting, Error };

// "Idle", "Paired", ...: the form log lines show.
std::string_view debug_name(SessionStatus status);

struct SessionRelay {
    std::string display_name;
    std::string region;
};

struct SessionEvent {
    SessionStatus status = SessionStatus::Idle;
    std::optional<std::string> code;           // written as null when absent
    std::optional<std::string> password;       // left out when absent
    std::optional<std::string> message;        // null when absent
    std::optional<SessionRelay> relay;         // null when absent
    std::optional<std::string> rejected_code;  // left out when absent
    std::optional<std::string> viewer_name;
    std::optional<std::string> viewer_phone;
    std::optional<std::string> viewer_avatar;
    // Set (true) only on the idle this application says because it ended
    // the session it ran under an identity the machine no longer has: the
    // page tells that idle, which has already led to a new start, from the
    // idles it hears for other reasons. Left out otherwise.
    std::optional<bool> identity_changed;
};

// Compact JSON, keys in the record's order.
std::string to_json(const SessionEvent& event);

inline constexpr std::string_view kSessionEventName = "session-event";
inline constexpr std::string_view kTrayId = "orvendal-host-tray";
inline constexpr std::string_view kTrayTooltip = "Orvendal Host";
inline constexpr std::string_view kTrayTooltipPaired = "Orvendal Host \u2014 viewer connected";

// The icon tinted green for a connected viewer: per complete RGBA pixel red
// / 4, green + 80 (at most 255), blue / 2, alpha kept; trailing bytes kept.
platform::shell::Image tint_for_viewer(const platform::shell::Image& icon);

// What the pages were last told of the session: a page that opens later
// starts from it rather than from a state of its own making.
class LatestSessionEvent {
public:
    // The last event's JSON; idle before the first.
    std::string json() const;

private:
    friend void deliver(platform::shell::Shell&, LatestSessionEvent&, const SessionEvent&);
    mutable std::mutex mu_;
    std::string json_ = to_json(SessionEvent{});
};

// Safe from any thread. The icon changes are made on the main thread (a
// caller elsewhere waits for them); the event then goes to every page.
void emit(platform::shell::Shell& shell, const SessionEvent& event);
// The same, and `latest` holds the event from then on. Events are recorded
// in the order they go out, so the last one a page receives after reading
// `latest` is never older than what it read.
void emit(platform::shell::Shell& shell, LatestSessionEvent& latest, const SessionEvent& event);

// The two halves of that emit, for a producer that may be silenced between
// them. The menu-bar half waits for the main thread and makes its changes
// there only while `still_wanted()` (asked there) holds; the page half never
// waits for the main thread.
void show_on_menu_bar(platform::shell::Shell& shell, const SessionEvent& event,
                      const std::function<bool()>& still_wanted);
void deliver(platform::shell::Shell& shell, LatestSessionEvent& latest, const SessionEvent& event);

}  // namespace ov::host_lib
