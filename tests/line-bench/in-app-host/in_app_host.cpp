// orvendal_line_in_app_host: the in-app session host in a process of its own,
// so that the line benchmark can read its memory from /proc as it does the
// daemon's and the agent's. It runs one session with the platform's own
// services (X11 capture and input, PulseAudio, audio on) on the given display
// and sound server, registers with the relay at the given address, and ends
// when the session ends (status 0) or fails (status 1). Host actions reach
// only a recording process runner; clipboard text goes nowhere.
//
//   orvendal_line_in_app_host --display :N --audio-server unix:/path/pa.sock
//       --relay 127.0.0.1:PORT --fingerprint HEX64 --password PW [--code DIGITS]
//
// Written to the in-app host's interface as it stood when the benchmark came,
// so that the same file builds in a tree of that age for the benchmark's
// reference figures (scripts/line-bench-reference).
#include <CLI/CLI.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/thread_pool.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "ov/base/log.h"
#include "ov/base/process_runner.h"
#include "ov/codec/ffmpeg_log.h"
#include "ov/host_core/platform_services.h"
#include "ov/platform/system/system_actions.h"
#include "ov/proto/session_code.h"
#include "ov/transport/fingerprint.h"

namespace {

// The session's threads are not joined at every way out: the process ends
// without running static destructors under their feet, as the agent does.
[[noreturn]] void leave(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

std::optional<asio::ip::udp::endpoint> parse_endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string ip = text.substr(0, colon);
    if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    asio::error_code ec;
    const auto address = asio::ip::make_address(ip, ec);
    if (ec) return std::nullopt;
    const int port = std::atoi(text.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return std::nullopt;
    return asio::ip::udp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The in-app session host as a process of its own, for the line benchmark"};
    std::string display, audio_server, relay, fingerprint, password, code;
    app.add_option("--display", display, "X display, e.g. :5")->required();
    app.add_option("--audio-server", audio_server, "PulseAudio server string")->required();
    app.add_option("--relay", relay, "the relay's address, IP:PORT")->required();
    app.add_option("--fingerprint", fingerprint, "the relay certificate's SHA-256, 64 hex digits")->required();
    app.add_option("--password", password, "the session password")->required();
    app.add_option("--code", code, "the desired session code (nine digits)");
    CLI11_PARSE(app, argc, argv);

    std::signal(SIGPIPE, SIG_IGN);
    if (auto r = ov::log::init({.filter = {}, .file_path = {}, .color = false}); !r) {
        std::fprintf(stderr, "Error: %s\n", r.error().to_string().c_str());
        leave(1);
    }
    ov::codec::route_ffmpeg_log();
    const auto relay_addr = parse_endpoint(relay);
    if (!relay_addr) {
        std::fprintf(stderr, "Error: not an address: %s\n", relay.c_str());
        leave(2);
    }
    auto pin = ov::transport::parse_fingerprint_hex(fingerprint);
    if (!pin) {
        std::fprintf(stderr, "Error: %s\n", pin.error().to_string().c_str());
        leave(2);
    }

    ov::RecordingProcessRunner runner;
    asio::thread_pool pool(2);
    auto services =
        ov::host_core::platform_services({display, audio_server, pool.get_executor(),
                                          ov::platform::system::make_linux_system_actions(runner),
                                          [](const std::string&) -> ov::Status { return {}; }});
    ov::host_core::SessionParams params;
    params.relay_addr = *relay_addr;
    params.relay_fingerprint = *pin;
    params.auth = ov::host_core::host_auth::CodeOnly{password, ov::proto::SessionCode::parse(code)};
    params.audio = true;
    params.status = [](const ov::host_core::HostStatus&) {};

    asio::io_context io;
    int status = 1;
    asio::co_spawn(io, ov::host_core::run_session(std::move(params), services),
                   [&](std::exception_ptr e, ov::Result<std::optional<ov::proto::SessionCode>> r) {
                       if (e) {
                           std::fprintf(stderr, "Error: the session threw\n");
                       } else if (!r) {
                           std::fprintf(stderr, "Error: %s\n", r.error().to_string().c_str());
                       } else {
                           std::fprintf(stderr, "session ended\n");
                           status = 0;
                       }
                   });
    io.run();
    leave(status);
}
