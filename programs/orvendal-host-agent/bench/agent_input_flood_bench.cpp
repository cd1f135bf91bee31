// The real agent under a viewer that moves the pointer as fast as it can: a
// fake daemon passes pointer moves on to the streaming agent at RATE a
// second for SECONDS (holding back, as the daemon's own queues do, once 64
// are unwritten), then a key press and one last move. Printed: the agent's
// resident memory before, during and after the flood, how many moves the
// display received, and how long after it was sent the key and the last
// move reached a window on the display.
//
//   orvendal_host_agent_flood_bench [seconds] [rate]   (defaults 20 and 20000)
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench_agent.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/pointer_flood.h"
#include "ov/testing/program_paths.h"

using namespace std::chrono_literals;
using ov::host_agent::testing::is;
using AB = ov::host_ipc::AgentBound;
using ov::proto::InputEvent;

int main(int argc, char** argv) {
    const auto options = ov::testing::flood_options_or_exit(
        argc, argv, "orvendal_host_agent_flood_bench [seconds] [rate]   (defaults 20 and 20000)");
    constexpr int kWidth = 1280, kHeight = 720;
    ov::testing::XvfbServer xvfb({.width = kWidth, .height = kHeight, .depth = 24});
    ov::testing::PulseServer pulse;
    ov::testing::TempDir dir;
    ov::host_agent::testing::BenchAgent bench(xvfb, pulse, dir, ov::testing::beside_this_program(OV_AGENT_BINARY));
    if (!bench.connected()) return 1;
    auto& daemon = bench.daemon;
    auto& agent = bench.agent;
    daemon.send(AB::SetPaused{false});
    if (!daemon.wait_event(is<ov::host_ipc::AgentEvent::Frame>, 10s)) {
        std::fprintf(stderr, "no pictures\n%s", agent.out().c_str());
        return 1;
    }
    std::this_thread::sleep_for(3s);  // the encoder open and warm

    auto report = ov::testing::run_pointer_flood(
        xvfb.display(), kWidth, kHeight, agent.pid(), options,
        {.move =
             [&](float x, float y) {
                 daemon.send(AB::InjectInput{InputEvent::MouseMove{x, y}});
                 return true;
             },
         .key_a =
             [&](bool pressed) {
                 daemon.send(AB::InjectInput{InputEvent::Key{ov::proto::Key::KeyA, pressed, {}, false}});
                 return true;
             }});
    ov::testing::print_flood_report(report, "agent");
    daemon.close();
    (void)agent.wait_exit(5s);
    return 0;
}
