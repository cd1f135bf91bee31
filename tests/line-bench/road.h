// The two roads a session takes on the host.
#pragma once

namespace ov::line_bench {

enum class Road { daemon, in_app };

inline const char* road_name(Road road) { return road == Road::daemon ? "daemon road" : "in-app road"; }

}  // namespace ov::line_bench
