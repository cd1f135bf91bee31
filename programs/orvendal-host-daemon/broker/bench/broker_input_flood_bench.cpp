// The daemon road under a viewer that moves the pointer as fast as it can:
// a brokered session runs in a process of its own (this program, started
// again with --daemon) with the daemon's agent socket and four runtime
// threads, as the daemon runs it; the real agent program is linked to it on
// a private Xvfb and PulseAudio; the test viewer pairs through the test
// relay, sends pointer moves at RATE a second for SECONDS, then a key press
// and one last move. Printed for each road: the daemon's and the agent's
// resident memory, how many moves the display received, and how long after
// it was sent the key and the last move reached a window on the display.
//
// Two roads in one run: the broker as it is, and as reference the broker
// that passes every pointer move on to the agent one by one (its move
// coalescing switched off, which only this benchmark does).
//
// On a machine with cores to spare both roads keep up. The reference falls
// behind once the flood saturates the machine, as on a loaded 2-core one:
// run it pinned to one core (taskset -c 3), or to two with another process
// keeping one of them busy.
//
//   orvendal_broker_flood_bench [seconds] [rate]   (defaults 20 and 30000)
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ov/async/task.h"
#include "ov/base/log.h"
#include "ov/base/process_runner.h"
#include "ov/host_daemon/agent_link.h"
#include "ov/host_daemon/broker/run_session.h"
#include "ov/host_daemon/peer_access.h"
#include "ov/host_daemon/snapshot.h"
#include "ov/host_ipc/socket_paths.h"
#include "ov/platform/console/console_user.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/pointer_flood.h"
#include "ov/testing/program_paths.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"

using namespace std::chrono_literals;
using ov::proto::InputEvent;
namespace broker = ov::host_daemon::broker;

namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr const char* kPassword = "flood-pw";
constexpr double kDefaultRate = 30000;

asio::awaitable<void> serve_one_agent(ov::host_daemon::agent_link::Listener& listener,
                                      const ov::host_daemon::PeerAccess& access,
                                      ov::host_daemon::selfinit::SessionPlan plan,
                                      ov::async::WatchReceiver<bool> shutdown, ov::host_daemon::imp::PhaseCallback phase,
                                      broker::BrokerEnv env) {
    auto agent = co_await ov::host_daemon::agent_link::accept(listener, access, 10s);
    if (!agent) {
        std::fprintf(stderr, "no agent: %s\n", agent.error().to_string().c_str());
        std::_Exit(1);
    }
    auto ran = co_await broker::run_session(std::move(plan), std::move(*agent), std::move(shutdown), std::move(phase),
                                            std::move(env));
    if (!ran) std::fprintf(stderr, "session: %s\n", ran.error().to_string().c_str());
}

// The daemon's side: one agent accepted on the agent socket under `dir`,
// one brokered session with it, until the parent ends this process.
int run_daemon(const std::filesystem::path& dir, const std::string& relay_addr, const std::string& fingerprint,
               bool coalesce_moves) {
    (void)ov::log::set_filter("warn");
    asio::io_context io;
    const auto socket_path = ov::host_ipc::socket_path_agent(dir / "run");
    std::filesystem::create_directories(socket_path.parent_path());
    ov::host_daemon::agent_link::Listener listener(io, {socket_path.string()});

    // Root and the agent's own user; nothing here watches a console.
    ov::platform::console::FixedConsoleUser console(::getuid());
    ov::host_daemon::PeerAccess access(console);
    ov::RecordingProcessRunner runner;
    auto system = ov::platform::system::make_linux_system_actions(runner);
    broker::BrokerEnv env{system.get(), "Flood Host", std::string(64, 'f'), {}, broker::kRootActionLimit};
    env.coalesce_moves = coalesce_moves;
    ov::host_daemon::selfinit::SessionPlan plan;
    plan.relay_addr = relay_addr;
    plan.relay_tls_fingerprint = fingerprint;
    plan.password = kPassword;
    plan.desired_code = "777888999";
    auto status = std::make_shared<ov::host_daemon::StatusPublisher>();
    ov::host_daemon::imp::PhaseCallback phase(plan.desired_code, plan.password, status);
    auto shutdown = ov::async::watch<bool>(false);

    // On a strand of its own, as the session manager runs a session.
    auto session = ov::async::spawn(io.get_executor(),
                                    serve_one_agent(listener, access, std::move(plan), shutdown.rx, phase, env));
    // As many threads as the daemon's runtime has.
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < 4; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    std::_Exit(0);
}

std::vector<std::string> agent_environment(const ov::testing::XvfbServer& xvfb, const ov::testing::PulseServer& pulse,
                                           const std::filesystem::path& dir) {
    std::vector<std::string> env = {"DISPLAY=" + xvfb.display(), "OV_SYSTEM_DIR=" + dir.string(),
                                    "HOME=" + dir.string(), "OV_LOG=warn", "NO_COLOR=1"};
    for (const auto& e : pulse.environment()) env.push_back(e);
    return env;
}

// The viewer's side of the flood. One call to the viewer's thread takes
// longer than a move at 30,000 a second leaves, so the flood's moves go over
// in batches of about a millisecond's worth, each returning once the
// viewer's stream has taken its records, as a viewer's own writes do. From
// the key on, everything goes at once: the key and the move after the flood
// are what is timed.
class FloodViewer {
public:
    explicit FloodViewer(ov::testing::TestViewer& viewer) : viewer_(viewer) {}

    bool move(float x, float y) {
        pending_.push_back(InputEvent{InputEvent::MouseMove{x, y}});
        return (!flood_over_ && pending_.size() < kBatch) || flush();
    }
    bool key_a(bool pressed) {
        flood_over_ = true;
        pending_.push_back(InputEvent{InputEvent::Key{ov::proto::Key::KeyA, pressed, {}, false}});
        return flush();
    }

private:
    static constexpr std::size_t kBatch = 32;

    bool flush() {
        const bool sent = viewer_.send_inputs(pending_).has_value();
        pending_.clear();
        return sent;
    }

    ov::testing::TestViewer& viewer_;
    std::vector<InputEvent> pending_;
    bool flood_over_ = false;
};

struct RoadResult {
    ov::testing::FloodReport flood;
    long agent_before_kb = 0;
    long agent_after_kb = 0;
};

std::optional<RoadResult> flood_road(const char* name, bool coalesce, const ov::testing::XvfbServer& xvfb,
                                     const ov::testing::PulseServer& pulse, ov::testing::TestRelay& relay,
                                     const ov::testing::FloodOptions& options) {
    std::printf("--- %s\n", name);
    std::fflush(stdout);
    ov::testing::TempDir dir;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ov::testing::ChildProcess daemon({self, "--daemon", dir.path().string(), relay.address(), relay.fingerprint_hex(),
                                      coalesce ? "coalesce" : "one-by-one"});
    ov::testing::ChildProcess agent({ov::testing::beside_this_program(OV_AGENT_BINARY)},
                                    agent_environment(xvfb, pulse, dir.path()));
    auto reg = relay.wait_for_registration(30s);
    if (!reg || !reg->assigned_code) {
        std::fprintf(stderr, "the daemon did not register\n");
        return std::nullopt;
    }
    ov::testing::TestViewer viewer;
    if (auto joined = viewer.join({.relay_addr = relay.address(), .fingerprint_hex = relay.fingerprint_hex(),
                                   .code = reg->assigned_code->display(), .password = kPassword, .direct = false,
                                   .decode_video = false},
                                  20s);
        !joined) {
        std::fprintf(stderr, "the viewer did not pair: %s\n", joined.error().to_string().c_str());
        return std::nullopt;
    }
    // The viewer's thread decodes nothing: it is the flood's sender.
    if (!viewer.wait_for([](const ov::testing::ViewerStats& st) { return st.frames >= 1; }, 20s, "a picture")) {
        std::fprintf(stderr, "no picture\n");
        return std::nullopt;
    }
    std::this_thread::sleep_for(3s);  // the encoder open and warm

    RoadResult r;
    r.agent_before_kb = ov::testing::rss_kb(agent.pid());
    FloodViewer sender(viewer);
    r.flood = ov::testing::run_pointer_flood(
        xvfb.display(), kWidth, kHeight, daemon.pid(), options,
        {.move = [&](float x, float y) { return sender.move(x, y); },
         .key_a = [&](bool pressed) { return sender.key_a(pressed); }});
    r.agent_after_kb = ov::testing::rss_kb(agent.pid());
    ov::testing::print_flood_report(r.flood, "daemon");
    std::printf("agent RSS (VmRSS)  before %.1f MiB, 2 s after %.1f MiB (%+.1f)\n", r.agent_before_kb / 1024.0,
                r.agent_after_kb / 1024.0, (r.agent_after_kb - r.agent_before_kb) / 1024.0);
    std::fflush(stdout);
    viewer.close();
    daemon.stop();
    agent.stop();
    return r;
}

std::string delay_text(const std::optional<double>& ms) {
    if (!ms) return "not seen";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", *ms);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string_view(argv[1]) == "--daemon")
        return run_daemon(argv[2], argv[3], argv[4], std::string_view(argv[5]) == "coalesce");
    auto options = ov::testing::flood_options_or_exit(
        argc, argv, "orvendal_broker_flood_bench [seconds] [rate]   (defaults 20 and 30000)");
    if (argc < 3) options.rate = kDefaultRate;

    // Ended by hand before the quick exit below, which runs no destructor.
    std::optional<ov::testing::XvfbServer> xvfb_server(std::in_place,
                                                       ov::testing::XvfbServer::Options{kWidth, kHeight, 24});
    std::optional<ov::testing::PulseServer> pulse_server(std::in_place);
    const auto& xvfb = *xvfb_server;
    const auto& pulse = *pulse_server;
    ov::testing::TestRelay::Options relay_options;
    relay_options.viewer_info = std::nullopt;
    // No address for the host to probe: the session stays on the relay.
    relay_options.viewer_addr_for_host = "no direct path";
    auto relay = ov::testing::TestRelay::start(relay_options);
    if (!relay) {
        std::fprintf(stderr, "relay: %s\n", relay.error().to_string().c_str());
        return 1;
    }
    const auto before = flood_road("reference: every move passed on one by one", false, xvfb, pulse, **relay, options);
    const auto after = flood_road("the broker as it is", true, xvfb, pulse, **relay, options);
    if (!before || !after) return 1;
    std::printf("--- after a %.0f s flood at %.0f moves a second   reference -> the broker as it is\n", options.seconds,
                options.rate);
    std::printf("key after the flood          %s -> %s\n", delay_text(before->flood.key_ms).c_str(),
                delay_text(after->flood.key_ms).c_str());
    std::printf("last move after the flood    %s -> %s\n", delay_text(before->flood.last_move_ms).c_str(),
                delay_text(after->flood.last_move_ms).c_str());
    auto growth = [](long from, long to) { return (to - from) / 1024.0; };
    std::printf("daemon RSS peak growth       %+.1f MiB -> %+.1f MiB\n",
                growth(before->flood.rss_before_kb, before->flood.rss_peak_kb),
                growth(after->flood.rss_before_kb, after->flood.rss_peak_kb));
    std::printf("agent RSS growth             %+.1f MiB -> %+.1f MiB\n",
                growth(before->agent_before_kb, before->agent_after_kb),
                growth(after->agent_before_kb, after->agent_after_kb));
    std::fflush(stdout);
    pulse_server.reset();
    xvfb_server.reset();
    // The relay's remaining tasks are left as they are.
    std::_Exit(0);
}
