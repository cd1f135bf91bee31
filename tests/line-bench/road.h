// The two roads a session takes on the host, the paths its media take to
// the viewer, and what the screen does meanwhile.
#pragma once

namespace ov::line_bench {

enum class Road { daemon, in_app };

inline const char* road_name(Road road) { return road == Road::daemon ? "daemon road" : "in-app road"; }

// relay: the host's media stay on the relay connection; direct: the host
// moves them to a direct connection to the viewer, through a line of its
// own; fallback: the same, and in the middle of the run the viewer closes
// its direct connection, so the media fall back to the relay.
enum class Path { relay, direct, fallback };

inline const char* path_name(Path path) {
    return path == Path::relay ? "relay" : path == Path::direct ? "direct" : "fallback";
}

// busy: a region of the screen keeps the encoder at its quality's ceiling;
// still: the region is painted once and left as it is, a detailed screen at
// rest, where nothing but the coded strip changes.
enum class ScreenKind { busy, still };

inline const char* screen_name(ScreenKind screen) { return screen == ScreenKind::busy ? "busy" : "still"; }

}  // namespace ov::line_bench
