// orvendal_line_bench: a whole session through an impaired line on each
// road, measured by the test viewer by its own clock. The host dials the
// relay through an ImpairedLine (or, on the loopback line, directly); the
// viewer joins the relay on loopback and stays there (no direct path), so
// the line is what lies between the host and its viewer. With --paths
// direct the host moves the media to a direct connection to the viewer
// instead, dialled through a second line with the same impairments or the
// line's own for its direct path (the relay names that line to the host as
// the viewer's address), and the outage cuts both lines; with --paths
// fallback the viewer closes that direct connection in the middle of the
// run, and the media fall back to the relay.
//
// The host: on the daemon road the daemon and agent programs of the build,
// the daemon handed the plan over its UI socket; on the in-app road
// orvendal_line_in_app_host. Each a process of its own, its memory read from
// /proc. The screen: a private 1280x720 Xvfb where a busy region keeps the
// encoder at its quality's ceiling (painted once and left as it is with
// --screens still), a strip of colour cells spells the number of each change
// at random gaps of 100-300 ms (the X server's own time of each), a square of
// fine detail stays as it is (fine_detail.h), and a window under them takes
// the viewer's key presses.
//
// Per second for the first 15 s and per 5 s window it prints pictures a
// second, picture latency (change to decoded picture) median and p95, key
// latency, the rate asked of the host's encoder and the rate it produced
// (from the host's log: host_rates.h), the video the viewer received, its
// key frames, the line's drops at its buffer and the fine detail's PSNR;
// per run also how many changes were never shown, the host's memory at the
// start and every 20 s, the line's own figures and, for a line with an
// outage, how soon after the line returned a picture of a change made after
// it came and how many pictures painted before or during it were shown
// after, and around a fall-back the
// seconds before and after it and how soon the rate was back. Summary
// tables a road follow, with the loopback baseline of the same run, and the
// reference's figures beside these when --reference names another build
// tree (see scripts/line-bench-reference).
//
// This build's host must log what its encoder gave, and the viewer must
// measure the fine detail: a run of this build without either fails the
// benchmark, since its figures would say "-" where they have something to
// say. An older build's runs show "-" for what its host does not log.
//
// Everything it starts it ends by process id, a failure or SIGINT
// included; a second SIGINT kills what is left at once.
//
//   orvendal_line_bench [--seconds N] [--lines A,B,...] [--roads daemon,in-app]
//                       [--paths relay,direct,fallback] [--screens busy,still]
//                       [--line NAME=SPEC]... [--reference BUILD_DIR] [--line-log] [--seed N]
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "bench_processes.h"
#include "ov/base/log.h"
#include "line_spec.h"
#include "session_run.h"

namespace {

using namespace ov::line_bench;

constexpr int kWidth = 1280, kHeight = 720;

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

// The named choices of a comma-separated list, in its order; none (and a
// message) when one is unknown.
template <class T>
std::optional<std::vector<T>> choices(const std::string& text, const char* what,
                                      const std::vector<std::pair<std::string, T>>& known) {
    std::vector<T> out;
    for (const auto& name : split(text)) {
        auto it = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.first == name; });
        if (it == known.end()) {
            std::string names;
            for (const auto& k : known) names += (names.empty() ? "" : ", ") + k.first;
            std::fprintf(stderr, "orvendal_line_bench: no %s \"%s\" (%s)\n", what, name.c_str(), names.c_str());
            return std::nullopt;
        }
        out.push_back(it->second);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"A whole session through an impaired line on each road, measured by the test viewer"};
    double seconds = 60;
    std::string lines_text = "loopback,line,L1,L2,L3,L4", roads_text = "daemon,in-app", paths_text = "relay",
                screens_text = "busy", reference;
    std::vector<std::string> defined;
    bool line_log = false;
    std::uint32_t seed = 1;
    app.add_option("--seconds", seconds, "measured seconds a run (default 60)")->check(CLI::Range(5.0, 3600.0));
    app.add_option("--lines", lines_text,
                   "the lines to run, in order (default loopback,line,L1,L2,L3,L4; also known: L5, L6, L7, LF)");
    app.add_option("--roads", roads_text, "daemon, in-app or both (default both)");
    app.add_option("--paths", paths_text,
                   "relay, direct, fallback, or a list of them (default relay); direct: the host moves the media "
                   "to a direct connection to the viewer, through a line of its own with the same impairments "
                   "(or the line's own for its direct path); fallback: the same, and the viewer closes its direct "
                   "connection in the middle of the run");
    app.add_option("--screens", screens_text,
                   "busy, still or both (default busy); still: the busy region is painted once and left as it "
                   "is, a detailed screen at rest where only the coded strip changes");
    app.add_option("--line", defined,
                   "define or redefine a line: NAME=delay=40ms,loss=1%,up.rate=4M,down.rate=1M,buffer=64K,"
                   "outage=5s[@AT],direct.delay=2ms,... (or NAME=loopback)");
    app.add_option("--reference", reference, "a build tree whose programs run each scenario too (reference)");
    app.add_flag("--line-log", line_log, "print the line's per-second log of each run");
    app.add_option("--seed", seed, "seed of the line's loss and jitter and of the screen's activity");
    CLI11_PARSE(app, argc, argv);

    std::map<std::string, LineSpec> known;
    for (auto& l : default_lines()) known[l.name] = l;
    for (const auto& text : defined) {
        auto l = parse_line(text);
        if (!l) {
            std::fprintf(stderr, "orvendal_line_bench: %s\n", l.error().to_string().c_str());
            return 2;
        }
        known[l->name] = *l;
    }
    std::vector<LineSpec> lines;
    for (const auto& name : split(lines_text)) {
        if (!known.contains(name)) {
            std::fprintf(stderr, "orvendal_line_bench: no line \"%s\" (define it with --line)\n", name.c_str());
            return 2;
        }
        lines.push_back(known[name]);
    }
    const auto roads = choices<Road>(roads_text, "road", {{"daemon", Road::daemon}, {"in-app", Road::in_app}});
    const auto paths = choices<Path>(paths_text, "path",
                                     {{"relay", Path::relay}, {"direct", Path::direct}, {"fallback", Path::fallback}});
    const auto screens =
        choices<ScreenKind>(screens_text, "screen", {{"busy", ScreenKind::busy}, {"still", ScreenKind::still}});
    if (!roads || !paths || !screens) return 2;
    std::vector<HostPrograms> builds{HostPrograms::of_this_build()};
    if (!reference.empty()) {
        auto ref = HostPrograms::of_build(reference);
        if (!ref) {
            std::fprintf(stderr, "orvendal_line_bench: %s\n", ref.error().to_string().c_str());
            return 2;
        }
        builds.push_back(*ref);
    }

    // The fixtures' own lines (relay, viewer) only when they warn, unless
    // OV_LOG asks for more.
    if (std::getenv("OV_LOG") == nullptr) (void)ov::log::set_filter("warn");
    install_interrupt_handlers();
    std::vector<RunFigures> runs;
    {
        std::optional<ov::testing::XvfbServer> xvfb;
        std::optional<ov::testing::PulseServer> pulse;
        try {
            xvfb.emplace(ov::testing::XvfbServer::Options{kWidth, kHeight, 24});
            track(xvfb->pid());
            pulse.emplace();
            track(pulse->pid());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "orvendal_line_bench: %s\n", e.what());
            return 1;
        }
        const Fixture fixture{*xvfb, *pulse, kWidth, kHeight};
        std::printf("orvendal_line_bench: %g s a line, %zu lines, %zu roads, %zu paths, %zu screens, %zu builds\n",
                    seconds, lines.size(), roads->size(), paths->size(), screens->size(), builds.size());
        for (const auto& b : builds)
            std::printf("  %s: %s, %s, %s\n", b.label.c_str(), b.daemon.c_str(), b.agent.c_str(),
                        b.in_app_host.c_str());
        // Each line's runs of the two builds one after the other, so that
        // what the machine does meanwhile weighs on both alike.
        for (Road road : *roads)
            for (Path path : *paths)
                for (ScreenKind screen : *screens)
                    for (const auto& line : lines)
                        for (const auto& build : builds) {
                            if (ov::line_bench::interrupted()) break;
                            runs.push_back(run_once({road, line, path, screen, build, seconds, seed}, fixture));
                            print_run(runs.back(), line_log);
                        }
        untrack(pulse->pid());
        untrack(xvfb->pid());
    }
    print_summary(runs, seconds);
    if (ov::line_bench::interrupted()) return 130;
    int status = 0;
    for (const auto& r : runs) {
        if (r.failure || r.pictures_per_s <= 0) status = 1;
        if (r.failure || r.programs != builds.front().label) continue;
        const std::string name = std::string(road_name(r.road)) + ", " + r.line + ", " + path_name(r.path) +
                                 " path, " + screen_name(r.screen) + " screen";
        if (r.host_seconds == 0) {
            std::fprintf(stderr, "orvendal_line_bench: %s: this build's host logged no second of its encoder\n",
                         name.c_str());
            status = 1;
        }
        if (!r.quality_db) {
            std::fprintf(stderr, "orvendal_line_bench: %s: no picture showed the fine detail\n", name.c_str());
            status = 1;
        }
    }
    return status;
}
