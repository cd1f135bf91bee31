/*
 * Runs one benchmark session and turns what it saw into figures. run_once sets up the relay and
 * any impaired lines, the windows, the host and a viewer, and starts the measured span only once
 * pictures arrive by the wanted path. A loop of 100 ms steps then gathers painted changes and
 * decoded codes into one timeline and carries out a planned outage or fall-back. The viewer's
 * callbacks meet this loop in ViewerFeed, under its mutex. Setup order matters, since later parts
 * need addresses or codes from earlier ones, and each return goes through the result lambda.
 */
#include "session_run.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "ov/testing/change_latency.h"
#include "ov/testing/pointer_flood.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"
#include "ov/testing/x11_window_reader.h"
#include "key_probe.h"
#include "screen_activity.h"

namespace ov::line_bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "line-bench";
// Handed to the host as the code to ask for; the viewer joins with the one in the registration,
// whichever that is.
constexpr const char* kDesiredCode = "424242424";
// After the last change: time for the pictures already on their way.
constexpr auto kGrace = 2s;
constexpr double kMemoryEverySeconds = 20;
// 1,048,576 entries, at 30 a second more than nine hours. The lists it bounds are kept for the
// whole run, not drained like the pictures.
constexpr std::size_t kMaxAccessUnits = 1u << 20;

// What the viewer's thread hands over: the code each picture spells and
// when it was decoded, the fine detail's PSNR in it, and each access unit's
// size.
class ViewerFeed {
public:
    ViewerFeed(int width, int height, PatchPlace place, DetailPlace detail)
        : width_(width), height_(height), place_(place), detail_(detail) {}

    void on_picture(const testing::Picture& p) {
        // The code and the PSNR are worked out before taking the mutex, so the loop that drains
        // the pictures is not held up.
        const auto code = read_code(p.rgb, p.width, p.height, width_, height_, place_);
        const auto quality = detail_psnr(p.rgb, p.width, p.height, width_, height_, detail_);
        const auto now = testing::monotonic_ns();
        std::lock_guard lock(mu_);
        // Ten seconds of pictures between two reads is more than a run needs.
        if (pictures_.size() < 4096) pictures_.push_back({code, now});
        if (quality && quality_.size() < kMaxAccessUnits) quality_.push_back({now, *quality});
    }
    void on_video(std::span<const std::uint8_t> au, bool keyframe) {
        const auto now = testing::monotonic_ns();
        std::lock_guard lock(mu_);
        if (access_units_.size() < kMaxAccessUnits) access_units_.push_back({now, au.size(), keyframe});
    }
    // Into the timeline, in the order decoded.
    void feed(ChangeTimeline& timeline) {
        std::vector<std::pair<std::optional<std::uint32_t>, std::int64_t>> pictures;
        {
            // The swap keeps the lock short: the timeline is filled after it is released, by the
            // one thread that uses it.
            std::lock_guard lock(mu_);
            pictures.swap(pictures_);
        }
        for (const auto& [code, at] : pictures) timeline.add_picture(code, at);
    }
    std::vector<AccessUnit> access_units() {
        std::lock_guard lock(mu_);
        return access_units_;
    }
    std::vector<QualitySample> quality() {
        std::lock_guard lock(mu_);
        return quality_;
    }

private:
    const int width_, height_;
    const PatchPlace place_;
    const DetailPlace detail_;
    std::mutex mu_;
    std::vector<std::pair<std::optional<std::uint32_t>, std::int64_t>> pictures_;
    std::vector<AccessUnit> access_units_;
    std::vector<QualitySample> quality_;
};

// An empty string means that all of them still run; otherwise the first found to have ended is
// named, with the end of its log.
std::string ended_host(const RoadHost& host) {
    for (const auto* p : host.processes())
        if (p->ended()) return "the " + p->name() + " ended; its log ends with:\n" + p->log_tail();
    return {};
}

// On Linux steady_clock reads CLOCK_MONOTONIC, so these values can be compared with those of
// monotonic_ns().
std::int64_t ns_since_epoch(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// What the host's programs logged of their encoder's rates, in time order.
HostRates host_rates(const RoadHost& host, std::int64_t wall_minus_monotonic) {
    // Each program has its own log, so the entries are joined and then sorted; the stable sort
    // keeps equal times in the order of the programs.
    HostRates all;
    for (const auto* p : host.processes()) {
        std::ifstream log(p->log_path());
        auto rates = read_host_rates(log, wall_minus_monotonic);
        all.seconds.insert(all.seconds.end(), rates.seconds.begin(), rates.seconds.end());
        all.steps.insert(all.steps.end(), rates.steps.begin(), rates.steps.end());
    }
    std::stable_sort(all.seconds.begin(), all.seconds.end(),
                     [](const auto& a, const auto& b) { return a.until_ns < b.until_ns; });
    std::stable_sort(all.steps.begin(), all.steps.end(),
                     [](const auto& a, const auto& b) { return a.at_ns < b.at_ns; });
    return all;
}

}  // namespace

RunFigures run_once(const RunConfig& config, const Fixture& fixture) {
    RunRecord record;
    record.seconds = config.seconds;
    auto result = [&](std::optional<std::string> failure) {
        // start_ns is 0 until the measured span begins: a failure in the setup gives empty figures
        // with labels and reason, a later one the figures so far.
        RunFigures f = record.start_ns != 0 ? figures_of(record) : RunFigures{};
        f.road = config.road;
        f.path = config.path;
        f.screen = config.screen;
        f.line = config.line.name;
        f.line_text = config.line.describe();
        f.programs = config.programs.label;
        f.failure = std::move(failure);
        return f;
    };
    std::printf("\n--- %s, %s, %s path, %s screen (%s): starting\n", road_name(config.road), config.line.name.c_str(),
                path_name(config.path), screen_name(config.screen), config.programs.label.c_str());
    std::fflush(stdout);

    testing::TestRelay::Options relay_options;
    // The in-app host takes no ViewerInfo; the daemon's does.
    if (config.road == Road::in_app) relay_options.viewer_info = std::nullopt;
    // The fall-back run starts on the direct path too, so it counts as direct.
    const bool direct = config.path != Path::relay;
    // The direct path's line: started before its far side, the viewer's
    // endpoint, is known; the relay names it to the host as the viewer's
    // address, so the host's dial goes through it.
    std::unique_ptr<testing::ImpairedLine> direct_line;
    if (direct && config.line.through_line) {
        const auto impairments = config.line.direct_line();
        auto started = testing::ImpairedLine::start(
            {.up = impairments.up, .down = impairments.down, .seed = config.seed + 7});
        if (!started) return result("direct line: " + started.error().to_string());
        direct_line = std::move(*started);
    }
    if (!direct) {
        // Nothing for the host to probe: the media stay on the relay, through the line.
        relay_options.viewer_addr_for_host = "no direct path";
    } else if (direct_line) {
        relay_options.viewer_addr_for_host = direct_line->address();
    }
    // Must come after the direct line, whose address is among its options, and before the other
    // line, which needs the relay's address.
    auto relay = testing::TestRelay::start(relay_options);
    if (!relay) return result("relay: " + relay.error().to_string());
    std::unique_ptr<testing::ImpairedLine> line;
    if (config.line.through_line) {
        auto started = testing::ImpairedLine::start({.far_address = (*relay)->address(),
                                                     .up = config.line.up,
                                                     .down = config.line.down,
                                                     .seed = config.seed});
        if (!started) return result("line: " + started.error().to_string());
        line = std::move(*started);
    }

    // The key window first, under everything; then the busy region, the
    // fine detail and the strip above it.
    std::unique_ptr<testing::X11WindowReader> reader;
    try {
        reader = std::make_unique<testing::X11WindowReader>(fixture.xvfb.display());
    } catch (const std::exception& e) {
        return result(std::string("key window: ") + e.what());
    }
    auto load = ScreenLoad::start(fixture.xvfb.display(),
                                  {.seed = config.seed + 1, .still = config.screen == ScreenKind::still});
    if (!load) return result("screen load: " + load.error().to_string());
    // The viewer's feed is given this same place further down, so drawing and reading agree; the
    // strip's place is shared in the same way.
    const DetailPlace detail_place{};
    auto detail = FineDetail::start(fixture.xvfb.display(), detail_place);
    if (!detail) return result("fine detail: " + detail.error().to_string());
    const PatchPlace place{};
    auto painter = CodedPainter::start(fixture.xvfb.display(), {.place = place, .seed = config.seed});
    if (!painter) return result("painter: " + painter.error().to_string());

    testing::TempDir dir;
    // The host reaches the relay through the line if there is one, while the viewer joins at the
    // relay's own address, so this line affects the host's side alone.
    const HostTarget target{line ? line->address() : (*relay)->address(), (*relay)->fingerprint_hex(), kPassword,
                            kDesiredCode};
    auto host = start_host(config.road, config.programs, target, fixture.xvfb, fixture.pulse, dir.path());
    if (!host) return result(host.error().to_string());

    std::optional<testing::HostRegistration> registration;
    // Waiting in pieces of 500 ms lets an interrupt or an ended program cut the wait short; a
    // registration without a code is passed over.
    for (auto until = Clock::now() + 60s; !registration && Clock::now() < until;) {
        if (interrupted()) return result("interrupted");
        if (auto ended = ended_host(**host); !ended.empty()) return result(ended);
        if (auto r = (*relay)->wait_for_registration(500ms); r && r->assigned_code) registration = *r;
    }
    if (!registration) return result("the host did not register within 60 s");

    // The direct line learns the viewer's endpoint from the relay's record of
    // its join, as soon as there is one (the host may dial before the
    // viewer's join returns; what it sends until then is dropped and resent).
    std::jthread far_watch;
    // This thread refers to the relay and the direct line, both declared earlier, so on any return
    // it is stopped and joined before they go.
    if (direct_line)
        far_watch = std::jthread([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (auto joins = (*relay)->joins(); !joins.empty() && !joins.front().observed_addr.empty()) {
                    (void)direct_line->set_far_address(joins.front().observed_addr);
                    return;
                }
                std::this_thread::sleep_for(2ms);
            }
        });

    // Declared before the viewer, whose callbacks write to it, so it is still there until the
    // viewer has gone.
    ViewerFeed feed(fixture.width, fixture.height, place, detail_place);
    testing::TestViewer viewer({.on_picture = [&](const testing::Picture& p) { feed.on_picture(p); },
                                .on_video = [&](std::span<const std::uint8_t> au,
                                                bool key) { feed.on_video(au, key); }});
    if (auto joined = viewer.join({.relay_addr = (*relay)->address(),
                                   .fingerprint_hex = (*relay)->fingerprint_hex(),
                                   .code = registration->assigned_code->display(),
                                   .password = kPassword,
                                   .direct = direct,
                                   // Only the host's dial, through the direct line.
                                   .dial_host = !direct || !config.line.through_line,
                                   .audio_wake_frame = config.road == Road::daemon},
                                  30s);
        !joined)
        return result("the viewer did not pair: " + joined.error().to_string() + "\n" + ended_host(**host));
    bool pictured = false;
    for (auto until = Clock::now() + 60s; !pictured && Clock::now() < until && !interrupted();)
        pictured = viewer.wait_for([](const testing::ViewerStats& s) { return s.pictures >= 1; }, 500ms).has_value();
    if (!pictured) return result("no picture within 60 s of pairing\n" + ended_host(**host));
    if (direct) {
        // The span must not begin while the media still pass through the relay, or those pictures
        // would count towards the direct path.
        if (auto moved = viewer.wait_for_direct(30s); !moved) {
            std::string ends;
            for (const auto& e : viewer.direct_ends()) ends += "\n  direct connection ended: " + e;
            return result("the media did not move to the direct path within 30 s: " + moved.error().to_string() +
                          ends + "\n" + ended_host(**host));
        }
    }

    // The clocks are read together: start_ns for the record, start for this loop's schedule, and
    // the wall clock's offset for the host's log times.
    record.start_ns = testing::monotonic_ns();
    const auto start = Clock::now();
    const auto wall_minus_monotonic = wall_minus_monotonic_ns();
    KeyProbe keys(viewer, std::move(reader));
    const auto processes = (*host)->processes();
    // One entry for each program, in the order of `processes`, as sample_memory matches the two by
    // index.
    for (const auto* p : processes) record.memory_kib.push_back({p->name(), {}});
    auto sample_memory = [&](double at_s) {
        record.memory_at_s.push_back(at_s);
        for (std::size_t i = 0; i < processes.size(); ++i)
            record.memory_kib[i].second.push_back(testing::rss_kb(processes[i]->pid()));
    };
    sample_memory(0);
    double next_memory = kMemoryEverySeconds;

    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(config.seconds));
    // The outage, by the bench's own hand: its place in the measured span
    // is then exact, however long the session took to start.
    enum class Outage { none, ahead, on, over } outage = Outage::none;
    Clock::time_point down_at, up_at;
    if (config.line.outage && line) {
        // Without a time of its own the outage begins halfway: in a 60 s run at 30 s, and with a
        // length of 5 s it is due to end at 35 s.
        const auto at = config.line.outage->at.value_or(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(config.seconds / 2)));
        down_at = start + at;
        up_at = down_at + config.line.outage->length;
        outage = Outage::ahead;
    }
    // The fall-back, by the viewer's hand in the middle of the run.
    std::optional<Clock::time_point> fallback_at;
    if (config.path == Path::fallback)
        fallback_at =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(config.seconds / 2));
    std::optional<std::string> failure;
    // Called at every step of the loop, as the lists on both sides are bounded and drop what comes
    // once they are full.
    auto take_in = [&] {
        for (const auto& c : (*painter)->take()) record.timeline.add_change(c.index, c.at_ns);
        feed.feed(record.timeline);
    };
    while (Clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        take_in();
        const auto now = Clock::now();
        // Setting fallback_ns also keeps this from happening twice. The real time is recorded, as
        // a step can notice the planned one about 100 ms late.
        if (fallback_at && now >= *fallback_at && !record.fallback_ns) {
            record.fallback_ns = testing::monotonic_ns();
            viewer.close_direct_path();
        }
        // Where there are two lines both go down together, or the media could carry on along the
        // path that was left up.
        if (outage == Outage::ahead && now >= down_at) {
            line->set_down(true);
            if (direct_line) direct_line->set_down(true);
            outage = Outage::on;
        }
        if (outage == Outage::on && now >= up_at) {
            line->set_down(false);
            if (direct_line) direct_line->set_down(false);
            outage = Outage::over;
        }
        const double elapsed = std::chrono::duration<double>(now - start).count();
        // A 60 s run is sampled at 0 before the loop, at 20 and 40 here and at 60 after it; the
        // second test keeps a last step that ends late from taking 60 twice.
        if (elapsed >= next_memory && elapsed < config.seconds) {
            sample_memory(next_memory);
            next_memory += kMemoryEverySeconds;
        }
        // The host is asked before the stream, so an ended program is reported with its log rather
        // than as the ended stream it leaves behind.
        if (interrupted()) failure = "interrupted";
        else if (auto ended = ended_host(**host); !ended.empty()) failure = ended;
        else if (auto why = viewer.primary_end()) failure = "the session's stream ended: " + *why;
        if (failure) {
            // The figures cover what was measured.
            record.seconds = std::max(0.1, elapsed);
            break;
        }
    }
    if (!failure) sample_memory(config.seconds);
    (*painter)->stop();
    // An outage can reach past the end of the span, such as one at 55 s for 10 s in a 60 s run. It
    // is lifted here so that pictures can still arrive during the grace time.
    if (outage == Outage::on) {
        line->set_down(false);
        if (direct_line) direct_line->set_down(false);
    }
    for (auto until = Clock::now() + kGrace; !failure && Clock::now() < until && !interrupted();) {
        std::this_thread::sleep_for(100ms);
        take_in();
    }
    take_in();
    record.keys = keys.finish();
    record.access_units = feed.access_units();
    record.quality = feed.quality();
    record.host = host_rates(**host, wall_minus_monotonic);
    if (line) {
        record.line = line->counters();
        record.line_log = {ns_since_epoch(line->started_at()), line->per_second()};
        // The line's own record of when it was down, not the planned times; the first period that
        // has ended is the one used.
        for (const auto& period : line->down_periods())
            if (period.until) {
                record.outage_ns = {ns_since_epoch(period.from), ns_since_epoch(*period.until)};
                break;
            }
    }
    if (direct_line) {
        record.direct_line = direct_line->counters();
        record.direct_line_log = {ns_since_epoch(direct_line->started_at()), direct_line->per_second()};
    }
    // Read before close(), so that nothing the closing does shows in the figures.
    const auto stats = viewer.stats();
    record.ended_on_direct = stats.on_direct;
    record.fallbacks = stats.fallbacks;
    record.viewer_faults = stats.faults;
    record.decode_errors = stats.decode_errors;
    viewer.close();
    return result(failure);
}

}  // namespace ov::line_bench
