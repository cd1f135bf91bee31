// A UDP line for tests and benchmarks that stands between a host and its
// relay (or any UDP peer) and makes the path between them look like a real
// one: delay with jitter, random loss, a rate cap in front of a bounded
// bottleneck buffer, and outages, each direction on its own.
//
//     #include "ov/testing/impaired_line.h"
//
//     ov::testing::ImpairedLine::Options o;
//     o.far_address = relay->address();                 // where the line leads
//     o.up = {.delay = 40ms, .loss = 0.01, .rate_bps = 4'000'000, .buffer_bytes = 64 * 1024};
//     o.down = {.delay = 40ms, .loss = 0.01, .rate_bps = 1'000'000, .buffer_bytes = 64 * 1024};
//     auto line = ov::testing::ImpairedLine::start(o).value();
//     plan.relay_addr = line->address();                // the host dials the line
//     ...
//     line->set_down(true);                             // the line is cut both ways
//     const auto c = line->counters();                  // what each direction did
//
// "Up" is what the near side (the host) sends towards the far address;
// "down" is what comes back. Each source address that sends to the line gets
// an upstream socket of its own, so the far side sees one peer per client
// (a host that dials a second connection gets a second mapping) and answers
// go back to the client that asked.
//
// Per direction, in order: an outage drops everything; the seeded loss drops
// at random (std::mt19937, one generator a direction, one draw per datagram,
// so the same seed loses the same datagrams of the same sequence); the rate
// cap passes UDP payload bits at `rate_bps` out of a buffer of `buffer_bytes`
// that drops the datagram arriving at a full buffer (drop-tail); the delay
// and its jitter (uniform in [delay - jitter, delay + jitter]) then hold each
// datagram, never letting one overtake the datagram ahead of it. A datagram
// still held when the line goes down is dropped when it comes due.
//
// Memory: with a rate cap the line holds at most the buffer plus what the
// cap passes in the delay; in every case what it holds is bounded by
// `held_limit_bytes` (each datagram counted with a fixed overhead besides
// its payload), beyond which it drops. At most `max_clients` mappings are
// kept: a new client takes the place of the one that has been quiet longest.
//
// The line runs on a thread of its own that sleeps on a high-resolution
// timeout until the next datagram is due; everything here may be called from
// any thread. The destructor ends the thread and closes every socket;
// datagrams still held are dropped.
//
// Link the CMake target orvendal_testing_line (base only: no QUIC, no media).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ov/base/error.h"

namespace ov::testing {

// What one direction of the line does to its datagrams.
struct LineImpairment {
    std::chrono::microseconds delay{0};
    std::chrono::microseconds jitter{0};  // uniform +-, never reordering
    double loss = 0;                      // 0 to 1
    std::uint64_t rate_bps = 0;           // UDP payload bits a second; 0: no cap
    std::size_t buffer_bytes = 64 * 1024; // the bottleneck buffer in front of the cap
};

// What one direction did. In the per-second log the counts are those of the
// second and the maxima the largest in it.
struct LineCounters {
    std::uint64_t datagrams_in = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t datagrams_out = 0;  // sent on towards their destination
    std::uint64_t bytes_out = 0;
    std::uint64_t lost = 0;           // the random loss
    std::uint64_t dropped_full = 0;   // arrived at a full bottleneck buffer
    std::uint64_t dropped_down = 0;   // arrived, or came due, while the line was down
    std::uint64_t dropped_held_limit = 0;  // over held_limit_bytes
    // Dropped by the system before the line could read them (its receive
    // buffer overflowed), and sends the system refused: neither should
    // happen; a figure taken with either is not the line's.
    std::uint64_t dropped_by_system = 0;
    std::uint64_t send_failed = 0;
    std::uint64_t datagrams_no_client = 0;  // answers for a client no longer mapped
    // The bottleneck buffer's largest fill (the arriving datagram
    // included), and the longest a datagram waited there: from its arrival
    // until its last bit left the buffer at the cap.
    std::size_t max_buffer_bytes = 0;
    std::chrono::microseconds max_queueing{0};
    // The line's own precision: the longest a datagram was sent after it was
    // due.
    std::chrono::microseconds max_late{0};
};

struct LineSecond {
    std::uint32_t second = 0;  // since the line started: [second, second + 1)
    LineCounters up;
    LineCounters down;
};

class ImpairedLine {
public:
    // The line is down from `at` (after the line started) for `length`.
    struct Outage {
        std::chrono::milliseconds at{0};
        std::chrono::milliseconds length{0};
    };

    // When the line was down, as its thread saw it; `until` is empty while
    // it still is.
    struct DownPeriod {
        std::chrono::steady_clock::time_point from;
        std::optional<std::chrono::steady_clock::time_point> until;
    };

    struct Options {
        // The peer the line leads to: a literal address and port,
        // "127.0.0.1:4433" or "[::1]:4433". Empty: not known yet
        // (set_far_address); until then what clients send is dropped.
        std::string far_address{};
        // Where the line listens for its clients (a literal IP; tests keep to
        // loopback); port 0 picks a free one.
        std::string bind_address = "127.0.0.1";
        std::uint16_t port = 0;
        LineImpairment up{};
        LineImpairment down{};
        std::vector<Outage> outages{};
        std::uint32_t seed = 1;
        std::size_t held_limit_bytes = 16u << 20;
        std::size_t max_clients = 64;
    };

    struct Counters {
        LineCounters up;
        LineCounters down;
    };

    // The per-second log keeps the latest hour.
    static constexpr std::size_t kLogSeconds = 3600;

    static Result<std::unique_ptr<ImpairedLine>> start(Options options);
    ~ImpairedLine();
    ImpairedLine(const ImpairedLine&) = delete;
    ImpairedLine& operator=(const ImpairedLine&) = delete;

    // The near address the clients send to: "127.0.0.1:PORT" ("[::1]:PORT").
    std::string address() const;
    std::uint16_t port() const;
    std::chrono::steady_clock::time_point started_at() const;

    // Where mappings made from now on lead (a line started before its far
    // side was known, such as a viewer's direct endpoint); mappings already
    // made keep theirs.
    Status set_far_address(const std::string& far_address);

    // Cuts the line both ways (true) or gives it back (false), besides the
    // outages of the schedule; takes effect on the line's thread at once.
    void set_down(bool down);
    // Whether the line is down now, by set_down or the schedule.
    bool down() const;
    std::vector<DownPeriod> down_periods() const;

    Counters counters() const;
    // One entry for each whole second since the start, oldest first.
    std::vector<LineSecond> per_second() const;
    // The client mappings held now.
    std::size_t clients() const;

    struct Impl;

private:
    explicit ImpairedLine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// "up 412 dgrams 3.9 Mbit/s lost 4 full 0 down 0 fill 31.2 KB 62 ms | down ..."
// for one second of the log: what a benchmark prints beside its figures.
std::string describe(const LineSecond& second);

}  // namespace ov::testing
