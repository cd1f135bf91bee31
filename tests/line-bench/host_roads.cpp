/*
 * Starts the host's programs as child processes on a given display and sound server, by one of two
 * routes behind one interface. The daemon route starts the daemon, hands it the session plan over
 * its socket and starts the agent only after the daemon has answered; the in-app route passes
 * everything on one command line. The returned object owns the processes, so they last only as
 * long as it does. Failures, thrown or returned, reach the caller as a failed Result.
 */
#include "host_roads.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>

#include "ov/host_ipc/connect.h"
#include "ov/host_ipc/framing.h"
#include "ov/host_ipc/handshake.h"
#include "ov/host_ipc/socket_paths.h"
#include "ov/host_ipc/ui_bound.h"
#include "ov/host_ipc/ui_event.h"
#include "host_rates.h"
#include "ov/testing/program_paths.h"

namespace ov::line_bench {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using host_ipc::UiBound;
using host_ipc::UiEvent;

// The host's programs log their warnings and the capture loop's rates
// (host_rates.h), which the benchmark reads back.
std::vector<std::string> host_environment(const fs::path& dir, const testing::XvfbServer& xvfb,
                                          const testing::PulseServer& pulse) {
    std::vector<std::string> env = {"DISPLAY=" + xvfb.display(), "OV_SYSTEM_DIR=" + (dir / "system").string(),
                                    "HOME=" + (dir / "home").string(),
                                    std::string("OV_LOG=") + kHostRateLogFilter, "NO_COLOR=1"};
    for (const auto& e : pulse.environment()) env.push_back(e);
    return env;
}

// The plan, as the desktop application hands it: one request connection,
// then a ping whose answer says the daemon has stored it.
asio::awaitable<Status> hand_plan(fs::path ui_socket, UiBound::StartCodeSession plan) {
    // The daemon has only just been started and may not be listening yet, hence the retries.
    auto socket = co_await host_ipc::connect_with_retry(ui_socket, 60, 500ms);
    if (!socket) co_return std::unexpected(std::move(socket).error());
    if (auto hs = co_await host_ipc::connect_handshake(*socket, host_ipc::Hello{host_ipc::Hello::Ui{}}); !hs)
        co_return hs;
    if (auto w = co_await host_ipc::write_framed(*socket, UiBound{plan}); !w) co_return w;
    if (auto w = co_await host_ipc::write_framed(*socket, UiBound{UiBound::Ping{}}); !w) co_return w;
    // Other events may come before the pong and are dropped; only the pong or a failed read ends
    // the loop.
    for (;;) {
        auto event = co_await host_ipc::read_framed<UiEvent>(*socket);
        if (!event) co_return std::unexpected(std::move(event).error().context("wait for the pong"));
        if (std::holds_alternative<UiEvent::Pong>(event->variant())) co_return Status{};
    }
}

class DaemonRoad final : public RoadHost {
public:
    static Result<std::unique_ptr<RoadHost>> start(const HostPrograms& programs, const HostTarget& target,
                                                   const testing::XvfbServer& xvfb,
                                                   const testing::PulseServer& pulse, const fs::path& dir) {
        // Held by a unique_ptr from the start, so each early return below destroys the road and
        // stops the daemon. The log tail is read before that, while the return value is being
        // built.
        auto road = std::make_unique<DaemonRoad>();
        fs::create_directories(dir / "system");
        fs::create_directories(dir / "home");
        road->daemon_ = std::make_unique<Child>("daemon", std::vector<std::string>{programs.daemon.string()},
                                                host_environment(dir, xvfb, pulse), dir / "daemon.log");
        UiBound::StartCodeSession plan;
        plan.relay_addr = target.relay_addr;
        plan.relay_tls_fingerprint = target.fingerprint_hex;
        plan.password = target.password;
        plan.desired_code = target.desired_code;
        asio::io_context io;
        // This path must follow the OV_SYSTEM_DIR given to the daemon, which is the same "system"
        // folder. The coroutine takes its arguments by value, since it runs only later, inside
        // run_for.
        auto handed = asio::co_spawn(io, hand_plan(host_ipc::socket_path_ui(dir / "system" / "run"), plan),
                                     asio::use_future);
        // Returns as soon as the handover finishes, or after 60 s with it still pending.
        io.run_for(60s);
        // Nothing runs the context after run_for, so calling get() on an unfinished future would
        // block for good. Once it is ready, get() also rethrows what the coroutine threw, which
        // start_host catches.
        if (handed.wait_for(0s) != std::future_status::ready)
            return fail("the daemon took no plan within 60 s:\n" + road->daemon_->log_tail());
        if (auto s = handed.get(); !s)
            return fail(std::move(s.error()).context("hand the daemon the plan").to_string() + "\n" +
                        road->daemon_->log_tail());
        // The agent comes once the plan is there, so the daemon does not
        // let it go idle.
        road->agent_ = std::make_unique<Child>("agent", std::vector<std::string>{programs.agent.string()},
                                               host_environment(dir, xvfb, pulse), dir / "agent.log");
        return road;
    }

    // The pointers are borrowed: they stay valid only while this road lives.
    std::vector<const Child*> processes() const override { return {daemon_.get(), agent_.get()}; }

    ~DaemonRoad() override {
        // The agent ends with its link; the daemon closes it.
        if (daemon_) daemon_->stop();
        if (agent_) agent_->stop();
    }

private:
    std::unique_ptr<Child> daemon_;
    std::unique_ptr<Child> agent_;
};

// Needs no destructor of its own, having a single process and so no order to keep. Nothing here
// waits for the host to reach the relay: a failure there shows later, in the process's end and its
// log.
class InAppRoad final : public RoadHost {
public:
    static Result<std::unique_ptr<RoadHost>> start(const HostPrograms& programs, const HostTarget& target,
                                                   const testing::XvfbServer& xvfb,
                                                   const testing::PulseServer& pulse, const fs::path& dir) {
        auto road = std::make_unique<InAppRoad>();
        fs::create_directories(dir / "home");
        road->host_ = std::make_unique<Child>(
            "in-app host",
            std::vector<std::string>{programs.in_app_host.string(), "--display", xvfb.display(), "--audio-server",
                                     pulse.server(), "--relay", target.relay_addr, "--fingerprint",
                                     target.fingerprint_hex, "--password", target.password, "--code",
                                     target.desired_code},
            host_environment(dir, xvfb, pulse), dir / "in-app-host.log");
        return road;
    }

    std::vector<const Child*> processes() const override { return {host_.get()}; }

private:
    std::unique_ptr<Child> host_;
};

}  // namespace

HostPrograms HostPrograms::of_this_build() {
    return {"this build", testing::beside_this_program(OV_DAEMON_PROGRAM),
            testing::beside_this_program(OV_AGENT_PROGRAM), testing::beside_this_program(OV_IN_APP_HOST_PROGRAM)};
}

Result<HostPrograms> HostPrograms::of_build(const fs::path& dir) {
    // The fields are filled by position, and three of them are paths, so a swapped pair would
    // still compile and start the wrong program.
    HostPrograms p{"reference", dir / "programs/orvendal-host-daemon/orvendal-host-daemon",
                   dir / "programs/orvendal-host-agent/orvendal-host-agent", dir / "bench/orvendal_line_in_app_host"};
    for (const auto* path : {&p.daemon, &p.agent, &p.in_app_host})
        if (!fs::exists(*path)) return fail("no " + path->string() + " (scripts/line-bench-reference builds it)");
    return p;
}

Result<std::unique_ptr<RoadHost>> start_host(Road road, const HostPrograms& programs, const HostTarget& target,
                                             const testing::XvfbServer& xvfb, const testing::PulseServer& pulse,
                                             const fs::path& dir) {
    // Child's constructor and create_directories throw. Unwinding destroys the half-built road
    // first, so a daemon already running is stopped when the agent cannot be started.
    try {
        return road == Road::daemon ? DaemonRoad::start(programs, target, xvfb, pulse, dir)
                                    : InAppRoad::start(programs, target, xvfb, pulse, dir);
    } catch (const std::exception& e) {
        return fail(std::string("start the host: ") + e.what());
    }
}

}  // namespace ov::line_bench
