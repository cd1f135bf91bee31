/*
 * Turns the command line into a Cli or an exit status, with CLI11 doing the parsing. Options are
 * bound to the fields of a local Cli, which is returned only when parsing succeeds; help, version
 * and errors leave app.parse as exceptions, and each handler prints its text and returns a number.
 */
#include "cli.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string_view>

#include "ov/host_lib/heartbeat.h"

namespace ov::host_app {

namespace {

constexpr std::string_view kConductorHelp =
    "Override the conductor URL for this launch. Takes precedence over `OV_CONDUCTOR_URL`, persisted state, and "
    "the compile-time default. Does NOT get persisted \u2014 the next launch without `--conductor` goes back to "
    "whatever was saved on login";
constexpr std::string_view kConductorExample =
    "Example: `orvendal-host --conductor https://conductor.staging.orvendal.com`.";
constexpr std::string_view kTrayHelp =
    "v73 Part 2: start hidden in the system tray instead of showing the window. This is the flag the "
    "logon-autostart registry entry uses (see `register_autostart`) so the app silently parks in the tray after "
    "the user logs in -- a quiet icon waiting to be clicked -- rather than popping its window in the operator's "
    "face every login. A manual launch (no `--tray`) still shows the window normally";

}  // namespace

std::variant<Cli, int> parse_cli(int argc, char** argv) {
    // -h gives the short help, --help the long one.
    bool long_help = false;
    // Done before CLI11 parses, because the option's help text, with or without the example, is
    // fixed when the option is added.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--help") long_help = true;

    CLI::App app("Orvendal host (GUI)", "orvendal-host");
    app.set_version_flag("-V,--version", "orvendal-host " + std::string(host_lib::kHostVersion));
    Cli cli;
    std::string conductor_help(kConductorHelp);
    if (long_help) conductor_help += ".\n\n" + std::string(kConductorExample);
    // A second --conductor, or one without a value, is a parse error and ends with status 2.
    app.add_option("--conductor", cli.conductor, conductor_help)
        ->option_text("<URL>")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->expected(1);
    app.add_flag("--tray", cli.tray, std::string(kTrayHelp))->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // CallForHelp and CallForVersion derive from ParseError, so their handlers must come first;
    // otherwise --help would be reported as an error with status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::cout << app.version() << "\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << "error: " << e.what() << "\n\n" << app.help();
        return 2;
    }
    return cli;
}

}  // namespace ov::host_app
