/*
 * Sends modelled pictures through a VideoPacer onto QUIC streams that cross impaired lines on the
 * loopback, and turns what happened into per-second figures. The sending coroutine in
 * run_paced_line drives it: it has the source make a picture at each tick, offers it to the pacer,
 * writes what the pacer releases and feeds the pacer's next request back to the source. The
 * receiving end cuts the byte stream back into pictures and stamps their arrival. Both ends share
 * one clock and one start time, so an age is a plain difference. The tallies are built only after
 * the io_context has stopped running.
 */
#include "paced_video_line.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "ov/async/first_of.h"
#include "ov/host_engine/video_pacer.h"
#include "ov/transport/quic_endpoint.h"
#include "ov/transport/transport_settings.h"

namespace ov::host_engine::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using transport::QuicConnection;
using transport::QuicEndpoint;
using transport::QuicSendStream;

// Each picture on the stream: its length (of what follows the length), when
// it was made (nanoseconds since the start) and whether it is a key frame.
constexpr std::size_t kHeader = 4 + 8 + 1;

double seconds_since(Clock::time_point start, Clock::time_point t) {
    return std::chrono::duration<double>(t - start).count();
}

// The timer's error goes into a local, so a cancelled wait ends quietly instead of throwing into
// the caller. A time already past completes at once, which lets a late loop catch up.
asio::awaitable<void> sleep_until(Clock::time_point at) {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    asio::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Port 0 has the system pick a free port, so several runs can share a machine. The viewer's port
// is read back afterwards to aim the lines at it.
Result<std::shared_ptr<QuicEndpoint>> endpoint(asio::io_context& io) {
    transport::EndpointConfig config;
    config.verifier = std::make_shared<const transport::FingerprintVerifier>(std::string(transport::kPeerServerName),
                                                                              transport::Fingerprint{});
    return QuicEndpoint::create(io.get_executor(), {asio::ip::address_v4::loopback(), 0}, std::move(config));
}

// The encoder as the pacer sees it.
class SourceModel {
public:
    // The options are kept by reference and must outlive the model. The generator is seeded from
    // them, so the size jitter follows the same sequence for the same seed.
    SourceModel(const PacedLineOptions& o) : o_(o), rate_kbps_(o.ceiling_kbps), noise_(o.seed) {}

    void want_keyframe() { keyframe_ = true; }

    // Returns one finished unit, header included, and logs it in made_. The call itself advances
    // the model's rate and key frame cadence, so call it just once for each picture that is really
    // produced.
    VideoPacer::Frame make(Clock::time_point now, std::uint32_t asked_kbps, Clock::time_point start) {
        // The rate it has reached: a first-order lag behind what is asked.
        // A source that cannot be held takes no rate either.
        if (!o_.holdable) asked_kbps = o_.ceiling_kbps;
        // The step is the elapsed time over the lag, capped at 1 so that a long pause lands on the
        // asked rate and not beyond it. With a 150 ms lag and 30 ms since the last picture, k is
        // 0.2: a rate of 5000 asked down to 2000 goes to 4400. A lag of zero follows at once. The
        // first picture has no earlier time to measure from and takes the asked rate as it is.
        if (last_) {
            const double dt = std::chrono::duration<double>(now - *last_).count();
            const double lag = std::chrono::duration<double>(o_.encoder_lag).count();
            const double k = lag > 0 ? std::min(1.0, dt / lag) : 1.0;
            rate_kbps_ += (asked_kbps - rate_kbps_) * k;
        } else {
            rate_kbps_ = asked_kbps;
        }
        last_ = now;
        // The counter holds the pictures since and including the last key frame. A key frame sets
        // it to 1, 59 deltas bring it to 60, and the next picture is a key frame again. It counts
        // pictures, not time, so the period stretches while the source is held. A requested key
        // frame restarts the count.
        const bool key = keyframe_ || since_key_ >= 60;
        keyframe_ = false;
        since_key_ = key ? 1 : since_key_ + 1;
        std::uniform_real_distribution<double> jitter(0.8, 1.2);
        std::size_t bytes = 0;
        // Below the ceiling a key frame is a quarter second of the reached rate: at 2000 kbit/s,
        // 2000 * 1000 / 8 * 0.25 = 62500 bytes.
        if (key) {
            bytes = rate_kbps_ >= o_.ceiling_kbps ? o_.ceiling_key_bytes
                                                  : static_cast<std::size_t>(rate_kbps_ * 1000 / 8 * 0.25);
        } else if (o_.still_delta_bytes) {
            bytes = *o_.still_delta_bytes;
        } else {
            // One thirtieth of a second at the reached rate, give or take 20 %: at 5000 kbit/s
            // about 20833 bytes, so between roughly 16700 and 25000.
            bytes = static_cast<std::size_t>(rate_kbps_ * 1000 / 8 / 30 * jitter(noise_));
        }
        bytes = std::max<std::size_t>(bytes, 64);
        const auto made_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
        std::vector<std::uint8_t> unit(kHeader + bytes, 0x5a);
        // The length leaves out its own four bytes: a 64-byte body makes a 77-byte unit with
        // length 73, and the reader adds the 4 back. The numbers are copied in the machine's own
        // byte order, which works because both ends run in this process. Offsets 4 and 12 must
        // stay in step with Receiver::read.
        const auto length = static_cast<std::uint32_t>(unit.size() - 4);
        std::memcpy(unit.data(), &length, 4);
        std::memcpy(unit.data() + 4, &made_ns, 8);
        unit[12] = key ? 1 : 0;
        made_.push_back({seconds_since(start, now), unit.size(), key});
        return VideoPacer::Frame{.pts_us = static_cast<std::uint64_t>(made_ns / 1000), .keyframe = key,
                                 .data = std::move(unit)};
    }

    struct Made {
        double at_s;
        std::size_t bytes;
        bool key;
    };
    const std::vector<Made>& made() const { return made_; }

private:
    const PacedLineOptions& o_;
    double rate_kbps_;
    std::optional<Clock::time_point> last_;
    bool keyframe_ = true;
    int since_key_ = 0;
    std::mt19937 noise_;
    std::vector<Made> made_;
};

// The viewer's end: every stream of every connection, read unit by unit.
class Receiver {
public:
    explicit Receiver(Clock::time_point& start) : start_(start) {}

    // Each connection gets its own coroutine so that accepting goes on while earlier ones are
    // read. The loop ends when accept fails. Connections are kept in the order they were accepted,
    // which is the index close uses.
    asio::awaitable<void> serve(std::shared_ptr<QuicEndpoint> ep) {
        for (;;) {
            auto conn = co_await ep->accept();
            if (!conn) co_return;
            connections_.push_back(*conn);
            asio::co_spawn(co_await asio::this_coro::executor, streams(*conn), asio::detached);
        }
    }

    // Closes the n-th connection it accepted, as a viewer that leaves a path.
    void close(std::size_t n) {
        // The host dials the first path before the second, so index 0 is the first path and 1 the
        // second. An index not accepted yet does nothing.
        if (n < connections_.size()) connections_[n]->close(0, "viewer left this path");
    }
    void close_all() {
        for (auto& c : connections_) c->close(0, "done");
    }
    std::vector<PacedArrival>& arrivals() { return arrivals_; }

private:
    asio::awaitable<void> streams(std::shared_ptr<QuicConnection> conn) {
        for (;;) {
            auto s = co_await conn->accept_bi();
            if (!s) co_return;
            asio::co_spawn(co_await asio::this_coro::executor, read(std::move(s->recv)), asio::detached);
        }
    }

    // Reads do not respect picture borders: one may bring part of a picture or several. Bytes
    // collect in pending until a whole unit is there, so a picture's arrival is the moment its
    // last byte was read. A unit cut off by the end of the stream is not counted.
    asio::awaitable<void> read(transport::QuicRecvStream recv) {
        std::vector<std::uint8_t> pending;
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
            auto n = co_await recv.read_some(buf);
            if (!n || *n == 0) co_return;
            pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            // Marks how far whole units have been consumed. The consumed bytes are erased once
            // after the loop, and an unfinished tail stays at the front for the next read.
            std::size_t at = 0;
            while (pending.size() - at >= 4) {
                std::uint32_t length = 0;
                std::memcpy(&length, pending.data() + at, 4);
                if (pending.size() - at < 4 + std::size_t{length}) break;
                std::int64_t made_ns = 0;
                std::memcpy(&made_ns, pending.data() + at + 4, 8);
                arrivals_.push_back(PacedArrival{.made_s = static_cast<double>(made_ns) / 1e9,
                                                 .arrived_s = seconds_since(start_, Clock::now()),
                                                 .bytes = 4 + std::size_t{length},
                                                 .keyframe = pending[at + 12] != 0});
                at += 4 + length;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }

    // A reference, because the sender moves the start once its first dial has succeeded. A copy
    // would keep the earlier time and make the pictures look older than they are.
    Clock::time_point& start_;
    std::vector<std::shared_ptr<QuicConnection>> connections_;
    std::vector<PacedArrival> arrivals_;
};

struct Path {
    std::shared_ptr<QuicConnection> conn;
    std::unique_ptr<QuicSendStream> send;
};

asio::awaitable<Result<Path>> dial(QuicEndpoint& ep, std::uint16_t port) {
    auto conn = co_await ep.connect({asio::ip::address_v4::loopback(), port}, "peer");
    if (!conn) co_return fail(conn.error().context("dial through the line"));
    auto stream = co_await (*conn)->open_bi();
    if (!stream) co_return fail(stream.error().context("open the video stream"));
    co_return Path{*conn, std::make_unique<QuicSendStream>(std::move(stream->send))};
}

// Takes the upper middle for an even count: 10, 20, 30, 40 gives 30. The list must not be empty;
// the caller checks that.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// A picture counts whole at the moment it was complete, header included. The window is half open,
// so neighbouring windows do not count a picture twice. An empty or reversed window gives 0.
double PacedLineFigures::carried_kbps(double from_s, double until_s) const {
    double bytes = 0;
    for (const auto& a : arrivals)
        if (a.arrived_s >= from_s && a.arrived_s < until_s) bytes += static_cast<double>(a.bytes);
    return until_s > from_s ? bytes * 8 / 1000 / (until_s - from_s) : 0;
}

// Chosen by when the picture was made, not when it arrived, so one that comes in long after the
// window still shows its age. Pictures that did not arrive are absent.
std::vector<double> PacedLineFigures::ages_ms(double from_s, double until_s) const {
    std::vector<double> out;
    for (const auto& a : arrivals)
        if (a.made_s >= from_s && a.made_s < until_s) out.push_back((a.arrived_s - a.made_s) * 1000);
    return out;
}

// Works on whole seconds that lie fully inside the window: 6 to 9 takes seconds 6, 7 and 8, while
// 6.5 to 9 takes only 7 and 8.
std::uint32_t PacedLineFigures::keyframes_in(double from_s, double until_s) const {
    std::uint32_t n = 0;
    for (const auto& s : seconds)
        if (s.second >= from_s && s.second + 1 <= until_s) n += s.keyframes;
    return n;
}

Result<PacedLineFigures> run_paced_line(const PacedLineOptions& o) {
    asio::io_context io;
    OV_TRY(auto viewer_ep, endpoint(io));
    OV_TRY(auto host_ep, endpoint(io));
    const std::string viewer_at = "127.0.0.1:" + std::to_string(viewer_ep->local_addr()->port());
    OV_TRY(auto line, testing::ImpairedLine::start({.far_address = viewer_at, .up = o.up, .down = o.down,
                                                    .seed = o.seed}));
    std::unique_ptr<testing::ImpairedLine> second_line;
    if (o.second) {
        // A different seed from the first line's, so the second line has a random sequence of its
        // own.
        OV_TRY(second_line, testing::ImpairedLine::start({.far_address = viewer_at, .up = o.second->up,
                                                          .down = o.second->down, .seed = o.seed + 1}));
    }

    Clock::time_point start = Clock::now();
    Receiver receiver(start);
    SourceModel source(o);
    PacedLineFigures figures;
    // Stays empty until the sending coroutine reports, which tells a run that did not end from one
    // that failed.
    std::optional<Status> outcome;

    asio::co_spawn(io, receiver.serve(viewer_ep), asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto first = co_await dial(*host_ep, line->port());
        if (!first) {
            outcome = fail(std::move(first).error());
            co_return;
        }
        std::vector<Path> paths;
        paths.push_back(std::move(*first));
        std::size_t current = 0;
        std::optional<Result<Path>> second_path;  // dialled at the move
        bool moving = false, closed_second = false, line_down = false, line_back = false;

        // Time starts only now, so the first handshake is not part of the run. The receiver sees
        // the new value through its reference, and no picture has been sent before it.
        start = Clock::now();
        const auto end = start + o.length;
        VideoPacer pacer(start);
        auto next_tick = start;
        auto next_sample = start;
        VideoPacer::SourceRequest told{};

        // The pacer must learn that its path figures now come from another connection, and the new
        // stream has none of the earlier pictures, so the source owes it a key frame.
        auto change_path = [&](std::size_t to, Clock::time_point now) {
            current = to;
            pacer.path_changed(now);
            source.want_keyframe();
        };

        for (;;) {
            auto now = Clock::now();
            if (now >= end) break;
            if (o.second && !moving && now - start >= o.second->move_at) {
                moving = true;
                // Dialled in the background, so the video goes on over the first path during the
                // handshake. The loop picks up the result on a later pass.
                asio::co_spawn(co_await asio::this_coro::executor,
                               [&]() -> asio::awaitable<void> {
                                   second_path = co_await dial(*host_ep, second_line->port());
                               },
                               asio::detached);
            }
            // The size check makes the move happen once. After a fall-back both paths are still in
            // the list, so the video does not move again.
            if (second_path && *second_path && paths.size() == 1) {
                paths.push_back(std::move(**second_path));
                change_path(1, now);
            }
            if (o.second && o.second->close_at && !closed_second && now - start >= *o.second->close_at) {
                closed_second = true;
                receiver.close(1);
            }

            if (o.outage && !line_down && now - start >= o.outage->at) {
                line_down = true;
                line->set_down(true);
            }
            if (o.outage && line_down && !line_back && now - start >= o.outage->at + o.outage->length) {
                line_back = true;
                line->set_down(false);
            }

            if (now >= next_tick) {
                // Advances by one interval from the planned time rather than from now, so delays
                // do not add up. The tick passes even when the source is held, and then no picture
                // is made.
                next_tick += VideoPacer::kFrameInterval;
                if (!told.held || !o.holdable) pacer.offer(source.make(now, told.kbps, start), now);
            }
            // Writes until the pacer has nothing more to release. The path is looked up again on
            // each pass because a failed write changes which one is current.
            for (;;) {
                auto& path = paths[current];
                auto f = path.send->path_figures();
                if (f && path.conn->close_error()) f->ended = true;
                auto frame = pacer.next(f, now);
                if (!frame) break;
                auto written = co_await path.send->write_all(frame->data);
                // The write may have waited for room, so the time is taken afresh before the pacer
                // sees it again.
                now = Clock::now();
                if (!written) {
                    // The first path has nothing to fall back to, so its failure ends the run. On
                    // the second path the picture in hand is given up, and the key frame asked for
                    // by the move takes over.
                    if (current == 0) {
                        outcome = fail(written.error().context("write on the first path"));
                        co_return;
                    }
                    ++figures.fallbacks;
                    change_path(0, now);
                }
            }
            // Only the pacer's own requests are counted here; the key frames asked for by a change
            // of path are not.
            if (pacer.take_keyframe_request(now)) {
                ++figures.keyframe_requests;
                source.want_keyframe();
            }
            told = pacer.source_request();
            if (now >= next_sample) {
                next_sample += 50ms;
                PacedSample s{.at_s = seconds_since(start, now), .asked_kbps = told.kbps, .held = told.held,
                              .on_second = current == 1};
                if (auto f = paths[current].send->path_figures()) {
                    s.unsent = f->unsent;
                    s.pacing_kbps = static_cast<double>(f->pacing_rate) * 8 / 1000;
                    s.delivery_kbps = static_cast<double>(f->delivery_rate) * 8 / 1000;
                    s.srtt_ms = static_cast<double>(f->smoothed_rtt.count()) / 1000;
                    s.min_rtt_ms = static_cast<double>(f->min_rtt.count()) / 1000;
                }
                figures.samples.push_back(s);
            }

            // Sleeps until the next thing that is due: a tick, a sample, the end or the pacer's
            // deadline. If the pacer names a drain target, the stream draining to it wakes the
            // loop earlier, so the next picture need not wait for a timer.
            auto wake = std::min({next_tick, next_sample, end});
            if (auto d = pacer.next_deadline()) wake = std::min(wake, *d);
            std::vector<asio::awaitable<void>> waits;
            waits.push_back(sleep_until(wake));
            if (auto target = pacer.drain_target()) waits.push_back(paths[current].send->drained_to(*target));
            co_await async::first_of(std::move(waits));
        }
        figures.dropped = pacer.counts().dropped;
        outcome = Status{};
        // Closing the connections and endpoints lets the accept and read loops finish, so the
        // io_context runs out of work and run_for returns before its limit.
        for (auto& p : paths) p.conn->close(0, "done");
        receiver.close_all();
        host_ep->close();
        viewer_ep->close();
    }, asio::detached);
    io.run_for(o.length + 30s);
    if (!outcome) return fail("the run did not end");
    if (!*outcome) return std::unexpected(std::move(*outcome).error());

    figures.arrivals = std::move(receiver.arrivals());
    figures.line = line->counters();
    if (second_line) figures.second_line = second_line->counters();
    // The line starts before the video, so its log is shifted by the whole seconds between them.
    // With 2.4 s between them, log second 2 becomes second 0 and earlier entries are left out. The
    // two scales can still differ by less than a second.
    const auto line_offset = static_cast<std::uint32_t>(
        std::chrono::floor<std::chrono::seconds>(start - line->started_at()).count());
    for (auto s : line->per_second())
        if (s.second >= line_offset) {
            s.second -= line_offset;
            figures.line_log.push_back(s);
        }

    // Rounded up, so a run of 1.5 s gets two entries, the last only partly filled. Times are cut
    // to whole seconds to find their entry, and whatever falls past the last one is skipped in the
    // tallies below.
    const auto n = static_cast<std::uint32_t>(std::ceil(std::chrono::duration<double>(o.length).count()));
    figures.seconds.resize(n);
    std::vector<std::vector<double>> ages(n);
    std::vector<std::uint32_t> samples(n);
    for (std::uint32_t i = 0; i < n; ++i) figures.seconds[i].second = i;
    for (const auto& s : figures.samples) {
        const auto i = static_cast<std::size_t>(s.at_s);
        if (i >= n) continue;
        figures.seconds[i].asked_kbps += s.asked_kbps;
        ++samples[i];
    }
    for (std::uint32_t i = 0; i < n; ++i)
        if (samples[i] > 0) figures.seconds[i].asked_kbps /= samples[i];
    for (const auto& m : source.made()) {
        const auto i = static_cast<std::size_t>(m.at_s);
        if (i >= n) continue;
        // An entry spans one second, so the sum of its kilobits is already its rate in kbit/s.
        figures.seconds[i].produced_kbps += static_cast<double>(m.bytes) * 8 / 1000;
        if (m.key) ++figures.seconds[i].keyframes;
        ++figures.pictures_made;
        if (m.key) ++figures.keyframes_made;
    }
    for (const auto& a : figures.arrivals) {
        const auto i = static_cast<std::size_t>(a.arrived_s);
        if (i >= n) continue;
        figures.seconds[i].carried_kbps += static_cast<double>(a.bytes) * 8 / 1000;
        ++figures.seconds[i].pictures;
        ages[i].push_back((a.arrived_s - a.made_s) * 1000);
    }
    // Seconds without arrivals keep their ages unset, which keeps them apart from an age of zero.
    for (std::uint32_t i = 0; i < n; ++i)
        if (!ages[i].empty()) {
            figures.seconds[i].age_median_ms = median_of(ages[i]);
            figures.seconds[i].age_max_ms = *std::max_element(ages[i].begin(), ages[i].end());
        }
    return figures;
}

std::string describe(const PacedLineFigures& f) {
    std::string out = "   s  asked  made  carried  pics keys  age med / max   line drops\n";
    char row[160];
    for (const auto& s : f.seconds) {
        // Shows only the first line's sending direction, and 0 when its log has no entry for that
        // second.
        std::uint64_t drops = 0;
        for (const auto& l : f.line_log)
            if (l.second == s.second) drops = l.up.dropped_full;
        // An age of -1 in the table means that nothing arrived in that second.
        std::snprintf(row, sizeof row, "%4u %6.0f %5.0f %8.0f %5u %4u  %5.0f / %5.0f ms %6llu\n", s.second,
                      s.asked_kbps, s.produced_kbps, s.carried_kbps, s.pictures, s.keyframes,
                      s.age_median_ms.value_or(-1), s.age_max_ms.value_or(-1),
                      static_cast<unsigned long long>(drops));
        out += row;
    }
    std::snprintf(row, sizeof row, "made %llu (%llu keys), key requests %llu, dropped %llu, fall-backs %llu\n",
                  static_cast<unsigned long long>(f.pictures_made), static_cast<unsigned long long>(f.keyframes_made),
                  static_cast<unsigned long long>(f.keyframe_requests), static_cast<unsigned long long>(f.dropped),
                  static_cast<unsigned long long>(f.fallbacks));
    out += row;
    return out;
}

}  // namespace ov::host_engine::test
