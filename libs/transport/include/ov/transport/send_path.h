// What a sender can learn of the path under one of its streams: what it has
// written that has not left yet, and what the connection measures of the
// line. A writer that keeps its backlog short (video that must not age)
// reads these and waits for the backlog to drain instead of piling more on.
#pragma once

#include <chrono>
#include <cstdint>

namespace ov::transport {

struct SendPathFigures {
    // Bytes written to the stream that no packet has carried yet: the
    // backlog a new write would wait behind.
    std::uint64_t unsent = 0;
    // Bytes in packets the peer has not acknowledged yet.
    std::uint64_t unacked = 0;
    // The connection's measured delivery rate and the rate it paces its
    // packets at, bytes per second; 0 before the first sample.
    std::uint64_t delivery_rate = 0;
    std::uint64_t pacing_rate = 0;
    // The rate the congestion controller itself would pace at, before the
    // write loop holds it to what the path has shown: far above the
    // delivery rate while the controller is still in its start-up, finding
    // the line; at the line, within a quarter of it. 0: not known.
    std::uint64_t controller_rate = 0;
    // Congestion window and bytes in flight over the whole connection.
    std::uint64_t cwnd = 0;
    std::uint64_t bytes_in_flight = 0;
    std::chrono::microseconds smoothed_rtt{0};
    std::chrono::microseconds min_rtt{0};
    // How long the peer has acknowledged nothing more of the stream while
    // some of it was in flight; zero when nothing is. Many round trips of
    // it mean the line has gone quiet before the probes say so.
    std::chrono::microseconds unanswered_for{0};
    // Probe timeouts in a row that no acknowledgement has answered: above
    // zero the line has gone quiet (an outage, a peer gone), and what is
    // written now waits for it to come back.
    std::uint32_t unanswered_probes = 0;
    // The stream can carry nothing more: its connection has closed, is
    // draining or timed out, or the stream was reset or stopped. A write
    // now fails (which is how a writer on a spare path learns to fall back),
    // and there is no backlog worth waiting for.
    bool ended = false;
};

}  // namespace ov::transport
