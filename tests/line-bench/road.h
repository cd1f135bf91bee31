// The two roads a session takes on the host, and the two paths its media
// take to the viewer.
#pragma once

namespace ov::line_bench {

enum class Road { daemon, in_app };

inline const char* road_name(Road road) { return road == Road::daemon ? "daemon road" : "in-app road"; }

// relay: the host's media stay on the relay connection; direct: the host
// moves them to a direct connection to the viewer, through a line of its
// own with the same impairments.
enum class Path { relay, direct };

inline const char* path_name(Path path) { return path == Path::relay ? "relay" : "direct"; }

}  // namespace ov::line_bench
