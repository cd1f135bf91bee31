// ov-test-relay: the test relay as a program, for end-to-end runs and demos.
// Its first line of output is "ADDRESS FINGERPRINT"; it runs until SIGINT
// or SIGTERM.
#include <CLI/CLI.hpp>
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "ov/testing/test_relay.h"

// Exits with 2 for a bad --listen value, 1 if the relay does not start and 0 after a stop signal.
int main(int argc, char** argv) {
    CLI::App app{"Test relay: pairs one host and its viewers on QUIC and relays their streams"};
    std::string listen = "127.0.0.1:0";
    app.add_option("--listen", listen, "IP:PORT to bind (port 0: a free one)")->capture_default_str();
    bool no_viewer_info = false;
    app.add_flag("--no-viewer-info", no_viewer_info,
                 "send the host no ViewerInfo (the in-app host takes none)");
    CLI11_PARSE(app, argc, argv);

    // The last colon is the separator, since an IPv6 address has colons of its own: "[::1]:4433"
    // gives "[::1]" and "4433".
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos) {
        std::cerr << "ov-test-relay: --listen wants IP:PORT, got " << listen << "\n";
        return 2;
    }
    ov::testing::TestRelay::Options options;
    if (no_viewer_info) options.viewer_info = std::nullopt;
    options.bind_address = listen.substr(0, colon);
    // The brackets belong to the IP:PORT notation and not to the address, so "[::1]" becomes
    // "::1".
    if (options.bind_address.size() > 2 && options.bind_address.front() == '[')
        options.bind_address = options.bind_address.substr(1, options.bind_address.size() - 2);
    try {
        const unsigned long port = std::stoul(listen.substr(colon + 1));
        // Checked before the cast, which would turn 65536 into 0, the request for a free port. The
        // throw joins those of stoul, for an empty or non-numeric port, in the handler below.
        if (port > 65535) throw std::out_of_range("port");
        options.port = static_cast<std::uint16_t>(port);
    } catch (const std::exception&) {
        std::cerr << "ov-test-relay: bad port in " << listen << "\n";
        return 2;
    }

    // Blocked before the relay's thread starts, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto relay = ov::testing::TestRelay::start(options);
    if (!relay) {
        std::cerr << "ov-test-relay: " << relay.error().to_string() << "\n";
        return 1;
    }
    // std::endl flushes, so a program reading this through a pipe gets the line while the relay
    // runs.
    std::cout << (*relay)->address() << " " << (*relay)->fingerprint_hex() << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}
