// Stream priorities as the session speaks of them (a signed number, higher
// goes first, 0 by default) on the transport's urgencies (0 to 7, lower goes
// first, kDefaultUrgency by default). The one place where one becomes the
// other, so that queued audio overtakes video while the control and
// file-operation streams keep the default.
#pragma once

#include <cstdint>

#include "ov/transport/quic_connection.h"

namespace ov::host_engine {

// The audio stream's priority.
inline constexpr std::int64_t kAudioStreamPriority = 1'000'000;

// 0 keeps the default urgency; any positive priority is served before it,
// any negative one after it. Priorities of the same sign share an urgency.
constexpr std::uint8_t urgency_for_priority(std::int64_t priority) {
    if (priority > 0) return transport::kDefaultUrgency - 1;
    if (priority < 0) return transport::kDefaultUrgency + 1;
    return transport::kDefaultUrgency;
}

static_assert(urgency_for_priority(kAudioStreamPriority) < transport::kDefaultUrgency);
static_assert(urgency_for_priority(0) == transport::kDefaultUrgency);

}  // namespace ov::host_engine
