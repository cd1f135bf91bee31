// How a session's direct path ends under it, for the tests of both roads:
// the viewer closes the direct connection, or the line under it is cut until
// the connection times out. Header only.
#pragma once

#include <ostream>
#include <string>

namespace ov::testing {

enum class DirectPathEnd { closed_by_viewer, timed_out_on_a_cut_line };

// For a test's name: "ClosedByTheViewer", "TimedOutOnACutLine".
inline std::string name_of(DirectPathEnd end) {
    return end == DirectPathEnd::closed_by_viewer ? "ClosedByTheViewer" : "TimedOutOnACutLine";
}
// As a test framework prints a parameter (found by argument-dependent lookup).
inline void PrintTo(DirectPathEnd end, std::ostream* os) { *os << name_of(end); }

}  // namespace ov::testing
