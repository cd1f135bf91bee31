// The in-app host under a viewer that moves the pointer as fast as it can:
// the host runs one session in a process of its own (this program, started
// again with --host) on a private Xvfb; the test viewer pairs through the
// test relay, sends pointer moves at RATE a second for SECONDS, then a key
// press and one last move. Printed: the host's resident memory before,
// during and after the flood, how many moves the display received, and how
// long after it was sent the key and the last move reached a window on the
// display.
//
//   orvendal_host_core_flood_bench [seconds] [rate]   (defaults 20 and 20000)
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_host.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/pointer_flood.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"
#include "ov/transport/fingerprint.h"

using namespace std::chrono_literals;
using ov::proto::InputEvent;

namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr const char* kPassword = "abcd2345";

// The host's side: one session, until the parent ends this process.
int run_host(const std::string& display, const std::string& port, const std::string& fingerprint_hex) {
    auto fingerprint = ov::transport::parse_fingerprint_hex(fingerprint_hex);
    if (!fingerprint) return 1;
    ov::host_core::bench::BenchHost host(display, "");
    auto& services = host.services;
    asio::io_context io;
    ov::host_core::SessionParams params;
    params.relay_addr =
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port)));
    params.relay_fingerprint = *fingerprint;
    params.auth = ov::host_core::host_auth::CodeOnly{kPassword, std::nullopt};
    params.status = [](const ov::host_core::HostStatus&) {};
    asio::co_spawn(io, ov::host_core::run_session(std::move(params), services),
                   [](std::exception_ptr, ov::Result<std::optional<ov::proto::SessionCode>>) {});
    io.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--host") return run_host(argv[2], argv[3], argv[4]);
    const auto options = ov::testing::flood_options_or_exit(
        argc, argv, "orvendal_host_core_flood_bench [seconds] [rate]   (defaults 20 and 20000)");

    ov::testing::XvfbServer xvfb({kWidth, kHeight, 24});
    auto relay = ov::testing::TestRelay::start(ov::testing::TestRelay::Options{.viewer_info = std::nullopt}).value();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ov::testing::ChildProcess host(
        {self, "--host", xvfb.display(), std::to_string(relay->port()), relay->fingerprint_hex()}, {"OV_LOG=warn"});
    auto reg = relay->wait_for_registration(20s);
    if (!reg || !reg->assigned_code) {
        std::fprintf(stderr, "the host did not register\n");
        return 1;
    }
    ov::testing::TestViewer viewer;
    if (auto joined = viewer.join({.relay_addr = relay->address(), .fingerprint_hex = relay->fingerprint_hex(),
                                   .code = reg->assigned_code->display(), .password = kPassword, .direct = false,
                                   .audio_wake_frame = false},
                                  20s);
        !joined) {
        std::fprintf(stderr, "the viewer did not pair: %s\n", joined.error().to_string().c_str());
        return 1;
    }
    if (!viewer.wait_for_frame([](const ov::testing::Picture& p) { return p.width > 0; }, 20s)) {
        std::fprintf(stderr, "no picture\n");
        return 1;
    }
    std::this_thread::sleep_for(3s);  // the encoder open and warm

    // Each send returns once the viewer's stream has taken the record.
    auto report = ov::testing::run_pointer_flood(
        xvfb.display(), kWidth, kHeight, host.pid(), options,
        {.move = [&](float x, float y) { return viewer.send_input(InputEvent{InputEvent::MouseMove{x, y}}).has_value(); },
         .key_a =
             [&](bool pressed) {
                 return viewer.send_input(InputEvent{InputEvent::Key{ov::proto::Key::KeyA, pressed, {}, false}})
                     .has_value();
             }});
    ov::testing::print_flood_report(report, "in-app host");
    viewer.close();
    host.stop();
    return 0;
}
