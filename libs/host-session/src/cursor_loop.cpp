#include "ov/host_session/cursor_loop.h"

#include <cmath>
#include <thread>
#include <vector>

#include "ov/base/log.h"
#include "ov/proto/cursor.h"

namespace ov::host_session {
namespace {

const ov::log::Target kCursorLog{"orvendal_host_session::cursor_loop"};

// About every 3 s at the nominal tick.
constexpr std::uint32_t kDiagEveryTicks = 90;
// Smaller moves are not worth an event; they add up until they pass it.
constexpr float kPositionThreshold = 0.00001f;

std::string_view kind_name(proto::CursorKind kind) {
    static constexpr auto schema = json_schema(proto::type_tag<proto::CursorKind>{});
    const auto index = static_cast<std::size_t>(kind);
    return index < schema.names.size() ? schema.names[index] : std::string_view("?");
}

bool moved(const capture::cursor::NormalisedPosition& now, const capture::cursor::NormalisedPosition& last) {
    return std::fabs(now.x - last.x) > kPositionThreshold || std::fabs(now.y - last.y) > kPositionThreshold;
}

}  // namespace

CursorProbeFactory platform_cursor_probe(std::string display_name) {
    return [name = std::move(display_name)]() {
        auto source = platform::cursor::new_cursor_source(name);
        CursorProbeSet set;
        set.probe = capture::cursor::new_platform_cursor_probe(source);
        set.position = [source] { return capture::cursor::cursor_position_normalised(*source); };
        return set;
    };
}

void cursor_probe_loop(AgentEventSender events, std::shared_ptr<std::atomic<bool>> stop,
                       std::shared_ptr<GuardedCell<std::optional<MonitorRect>>> active_monitor_rect,
                       const CursorProbeFactory& make_probe, std::chrono::milliseconds tick) {
    (void)active_monitor_rect;
    CursorProbeSet probe = make_probe();

    // The last kind sent, when one is remembered. (Kept as a flag and a value:
    // g++ 12 misreports an optional of an enum as maybe uninitialised.)
    bool kind_sent = false;
    proto::CursorKind last_kind = proto::CursorKind::Default;
    std::optional<std::vector<std::uint8_t>> last_image;
    std::optional<capture::cursor::NormalisedPosition> last_position;
    std::uint32_t ticks = 0;

    while (!stop->load()) {
        auto [kind, image] = probe.probe->read();

        ++ticks;
        if (ticks % kDiagEveryTicks == 0)
            kCursorLog.info("cursor probe: periodic diag", "cur", kind_name(kind), "custom_image", image.has_value());

        if (!image) {
            if (!kind_sent || last_kind != kind) {
                kCursorLog.info("cursor probe: shape changed, emitting", "cur", kind_name(kind), "prev",
                          kind_sent ? kind_name(last_kind) : std::string_view("none"));
                if (!events.send(host_ipc::AgentEvent::CursorChanged{.cursor = kind})) break;
                kind_sent = true;
                last_kind = kind;
            }
            // A custom picture that comes back is sent again.
            last_image.reset();
        } else if (!last_image || *last_image != image->png) {
            kCursorLog.info("cursor probe: custom image, emitting", "bytes", image->png.size());
            if (!events.send(host_ipc::AgentEvent::CursorImage{
                    .png = image->png, .hotspot_x = image->hotspot_x, .hotspot_y = image->hotspot_y}))
                break;
            last_image = std::move(image->png);
            // A standard shape after a picture is sent even when it is the
            // kind sent before the picture.
            kind_sent = false;
        }

        if (auto position = probe.position ? probe.position() : std::nullopt) {
            if (!last_position || moved(*position, *last_position)) {
                if (!events.send(host_ipc::AgentEvent::CursorPosition{.x = position->x, .y = position->y})) break;
                last_position = position;
            }
        }

        std::this_thread::sleep_for(tick);
    }
    kCursorLog.info("cursor probe loop: shutdown");
}

}  // namespace ov::host_session
