/*
 * Leaves the check for non-finite numbers to the event's codec.
 */
#include "ov/proto/input_event.h"

#include "ov/proto/json.h"

namespace ov::proto {

bool has_non_finite(const InputEvent& event) {
    return Codec<InputEvent>::non_finite(event);
}

}  // namespace ov::proto
