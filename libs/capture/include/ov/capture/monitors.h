// The monitor list sent to the viewer: every display, the main one first,
// named "Display 1", "Display 2", ... with the sizes it can switch to.
#pragma once

#include <vector>

#include "ov/base/error.h"
#include "ov/platform/screen/screen_services.h"
#include "ov/proto/monitor_list.h"

namespace ov::capture {

// The caller wraps the result in a MonitorList and marks the selected entry.
Result<std::vector<proto::MonitorInfo>> enumerate_monitors(const platform::screen::ScreenServices& services);

}  // namespace ov::capture
